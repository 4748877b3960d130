#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "engine/engine.hpp"
#include "fitting/fitdrv.hpp"
#include "simulation/simdrv.hpp"
#include "simulation/simtest.hpp"

// The replacements below pair malloc with free; GCC cannot see that through
// the replaced operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Every allocation of the test program is counted, so a test can check that
// a stretch of work allocates nothing; and the next one can be refused, to
// make a piece of work fail where it first allocates.
static std::atomic<long> gAllocations{0};
static std::atomic<bool> gRefuseNext{false};

void* operator new(std::size_t n) {
    if (gRefuseNext.exchange(false)) throw std::bad_alloc();
    ++gAllocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {
class NullOut : public pf::Out {
protected:
    void emit(std::string_view, bool) override {}
};
}  // namespace

TEST(Allocation, SimulationsAndEvaluationsAllocateNothingAfterStartUp) {
    using namespace pf;
    for (int threads : {1, 2}) {
        Model m = pft::oneSpeciesModel();
        pft::setNucleus(m, 1, 1, 1.0f, 6.0f, 0.0f, 33.0f, 0.0f);
        m.NSPEC = 2;
        for (int c = 1; c <= MAXPAR; ++c) m.X(2, c) = m.X(1, c);
        m.X(2, 5) = gToStored(2.004f);
        m.NPHI(2) = 5;
        m.ILSHAPE(2) = 0;
        m.ITHETA(2) = 4;
        auto w = std::make_unique<FitWork>();
        w->sim.threads = threads;
        SIMDRV(m, 0, m.NPTS, m.NSPEC, w->sim);  // start-up: threads, tables
        NullOut con;
        PackedVec v{};
        m.IFIT(1, 2) = 1;
        PACKX(m, v.data());
        const long before = gAllocations.load();
        for (int r = 0; r < 20; ++r) {
            SIMDRV(m, 0, m.NPTS, m.NSPEC, w->sim);
            FITFUN(m, w->sim, con, v.data());
        }
        EXPECT_EQ(gAllocations.load() - before, 0) << threads << " threads";
    }
}

// The model-file engine keeps its work arrays per thread.  Field modulation
// simulates a first-harmonic spectrum on a fine axis and reads it at every
// point: those buffers are kept too, so after a first call a modulated
// spectrum allocates no more than the same spectrum unmodulated (whose one
// Powder the modulation path also builds).
TEST(Allocation, AModulatedEngineSpectrumAllocatesNoMoreThanAnUnmodulatedOne) {
    using namespace pf::engine;
    Species s;
    s.g = {2.0, 2.0, 2.0};
    s.lw_gauss = {3.0, 3.0};
    Nucleus n;
    n.isotopes = {{1.0, 1.0, 1.0}};
    n.A = {15.0, 15.0, 15.0};
    s.nuclei = {n};
    struct Case {
        int harmonic;
        double modulation;
        const char* why;
    } cases[] = {
        {1, 2.0, "first harmonic, below the width"},
        {2, 12.0, "second harmonic, overmodulated"},
    };
    for (const Case& c : cases) {
        Spectrum plain;
        plain.field.resize(512);
        for (std::size_t i = 0; i < plain.field.size(); ++i) plain.field[i] = 3340.0 + 0.25 * static_cast<double>(i);
        plain.harmonic = c.harmonic;
        Spectrum modulated = plain;
        modulated.modulation = c.modulation;
        std::vector<double> out(plain.field.size());
        auto count = [&](const Spectrum& sp) {
            simulateSpecies(sp, s, out);  // start-up: the thread's buffers
            const long before = gAllocations.load();
            for (int r = 0; r < 3; ++r) simulateSpecies(sp, s, out);
            return gAllocations.load() - before;
        };
        const long perPlain = count(plain), perModulated = count(modulated);
        EXPECT_EQ(perModulated, perPlain) << c.why;
    }
}

// After a first call the engine keeps its set-up tables (the nuclei's lines,
// their constants, the node values) with its work arrays, refilled in place:
// a fit's repeated simulations of a model-file spectrum allocate nothing.
// Only operator new is counted here; FFTW's buffers (fftw_malloc) are kept in
// the thread's convolver as well, and its plans once per transform length.
TEST(Allocation, RepeatedEngineSimulationsOfSpeciesWithNucleiAllocateNothing) {
    using namespace pf::engine;
    // (Designated initialisers: GCC 12 takes a default-constructed Nucleus's
    // isotope list for uninitialised here.)
    const Nucleus nitrogen{.isotopes = {{1.0, 1.0, 0.99632}, {0.5, -1.4028, 0.00368}},  // 14N with its rare 15N
                           .A = {6.0, 5.0, 33.0},
                           .axialA = false,
                           .A_strain = {0.5, 0.5, 2.0},
                           .strain_correlation = -0.3};
    const Nucleus protons{.isotopes = {{0.5, 1.0, 1.0}}, .count = 3, .A = {2.0, 2.5, 1.5}, .axialA = false};
    const Nucleus proton{.isotopes = {{0.5, 1.0, 1.0}}, .A = {1.0, 1.2, 0.8}, .axialA = false};
    Species rhombic;  // strained g and A: every orientation projected
    rhombic.axial = false;
    rhombic.g = {2.0089, 2.0061, 2.0027};
    rhombic.lw_gauss = {1.0, 1.2};
    rhombic.g_strain = {0.001, 0.0005, 0.0008};
    rhombic.nuclei = {nitrogen, proton, protons};

    const Nucleus copper{.isotopes = {{1.5, 1.0, 0.6915}, {1.5, 1.0713, 0.3085}}, .A = {20.0, 20.0, 180.0}};
    const Nucleus nitrogens{.isotopes = {{1.0, 1.0, 1.0}}, .count = 2, .A = {12.0, 12.0, 15.0}};
    Species axial;  // unstrained on equally spaced points: the density grids
    axial.g = {2.05, 2.05, 2.25};
    axial.lw_gauss = {8.0, 8.0};
    axial.nuclei = {copper, nitrogens};
    Species onThetaCode = axial;
    onThetaCode.theta_code = 4;

    auto axis = [](double first, double last, int n) {
        Spectrum sp;
        for (int i = 0; i < n; ++i) sp.field.push_back(first + (last - first) * i / (n - 1));
        return sp;
    };
    const Spectrum nitroxideBand = axis(3300.0, 3420.0, 1024), copperBand = axis(2600.0, 3600.0, 2048);
    Spectrum modulated = nitroxideBand;
    modulated.modulation = 1.5;
    struct Case {
        const Spectrum& spectrum;
        std::vector<Species> species;
        const char* why;
    } cases[] = {
        {nitroxideBand, {rhombic}, "rhombic, strained, three entries (one of three protons): projection"},
        {copperBand, {axial}, "two isotopes and two equivalent nitrogens, no strain: density grids"},
        {copperBand, {onThetaCode}, "the parameter file's grid of a theta code"},
        {modulated, {rhombic}, "field modulation: the fine axis's own spectrum"},
        {nitroxideBand, {rhombic, axial}, "two species of different sizes in turn share the tables"},
    };
    for (const Case& c : cases) {
        std::vector<double> out(c.spectrum.field.size());
        simulate(c.spectrum, c.species, out);  // start-up: the thread's tables and buffers
        const long before = gAllocations.load();
        for (int r = 0; r < 2; ++r) simulate(c.spectrum, c.species, out);
        EXPECT_EQ(gAllocations.load() - before, 0) << c.why;
    }
}

// A simulation whose set-up fails (here: its tables cannot grow for a larger
// species) must give the thread's work area back, or every later simulation
// on that thread takes a fresh one and allocates on every call.  On a thread
// of its own, so that its work area starts empty and no other test sees it.
TEST(Allocation, AnEngineSimulationThatFailsInItsSetUpLeavesLaterOnesAllocatingNothing) {
    using namespace pf::engine;
    const Nucleus nitrogen{.isotopes = {{1.0, 1.0, 1.0}}, .A = {6.0, 6.0, 33.0}};
    const Nucleus protons{.isotopes = {{0.5, 1.0, 1.0}}, .count = 4, .A = {2.0, 2.5, 1.5}, .axialA = false};
    Species small;
    small.g = {2.0089, 2.0089, 2.0027};
    small.lw_gauss = {1.0, 1.0};
    small.nuclei = {nitrogen};
    Species large = small;  // more lines: its tables outgrow the small one's
    large.nuclei.push_back(protons);
    const std::vector<Species> smallOnly{small}, largeOnly{large};
    Spectrum sp;
    for (int i = 0; i < 1024; ++i) sp.field.push_back(3300.0 + 120.0 * i / 1023);
    std::vector<double> out(sp.field.size());
    bool failed = false;
    long later = -1;
    std::thread([&] {
        simulate(sp, smallOnly, out);  // the thread's work area, sized for the small species
        gRefuseNext = true;          // the large one's set-up is the next to allocate
        try {
            simulate(sp, largeOnly, out);
        } catch (const std::bad_alloc&) {
            failed = true;
        }
        simulate(sp, largeOnly, out);  // grows the tables once
        const long before = gAllocations.load();
        for (int r = 0; r < 3; ++r) simulate(sp, largeOnly, out);
        later = gAllocations.load() - before;
    }).join();
    EXPECT_TRUE(failed) << "the refused allocation reached the simulation";
    EXPECT_EQ(later, 0) << "simulations after the failed one allocate";
}
