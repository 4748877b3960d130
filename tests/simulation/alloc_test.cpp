#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "engine/engine.hpp"
#include "fitting/fitdrv.hpp"
#include "simulation/simdrv.hpp"
#include "simulation/simtest.hpp"

// The replacements below pair malloc with free; GCC cannot see that through
// the replaced operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Every allocation of the test program is counted, so a test can check that
// a stretch of work allocates nothing.
static std::atomic<long> gAllocations{0};

void* operator new(std::size_t n) {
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
