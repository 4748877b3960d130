#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "api/state.hpp"
#include "fitting/fittest.hpp"
#include "fitting/workedexample.hpp"
#include "model/model.hpp"
#include "powderfit/import.hpp"
#include "powderfit/model.hpp"
#include "testutil.hpp"

namespace {

using powderfit::Model;
using powderfit::detail::ModelAccess;
using powderfit::ValueError;

std::string example(const std::string& name) { return std::string(POWDERFIT_EXAMPLES) + "/" + name; }

// Everything the reader fills, compared bit for bit.
void expectSameState(const pf::Model& a, const pf::Model& b, const std::string& what) {
    EXPECT_EQ(a.FREQ, b.FREQ) << what;
    EXPECT_EQ(a.HCENT, b.HCENT) << what;
    EXPECT_EQ(a.HSWEEP, b.HSWEEP) << what;
    EXPECT_EQ(a.FTOL, b.FTOL) << what;
    EXPECT_EQ(a.NPTS, b.NPTS) << what;
    EXPECT_EQ(a.IHARM, b.IHARM) << what;
    EXPECT_EQ(a.NSPEC, b.NSPEC) << what;
    EXPECT_EQ(a.ILOAD, b.ILOAD) << what;
    EXPECT_EQ(a.IOPT, b.IOPT) << what;
    EXPECT_EQ(a.MAXIT, b.MAXIT) << what;
    EXPECT_EQ(a.NRESTART, b.NRESTART) << what;
    EXPECT_EQ(a.ITHETA_, b.ITHETA_) << what;
    EXPECT_EQ(a.NPHI_, b.NPHI_) << what;
    EXPECT_EQ(a.ILSHAPE_, b.ILSHAPE_) << what;
    EXPECT_EQ(a.NNUC_, b.NNUC_) << what;
    EXPECT_EQ(a.ISPIN2_, b.ISPIN2_) << what;
    EXPECT_EQ(std::memcmp(a.X_.data(), b.X_.data(), sizeof a.X_), 0) << what;
    EXPECT_EQ(a.IFIT_, b.IFIT_) << what;
    EXPECT_EQ(a.EXPFILE, b.EXPFILE) << what;
    EXPECT_EQ(a.SIMFILE, b.SIMFILE) << what;
    EXPECT_EQ(a.PRTFILE, b.PRTFILE) << what;
}

}  // namespace

// Written and read back, every example gives the same model, and keeps its
// titles and labels.
TEST(ApiParameterFile, ExamplesRoundTripExactly) {
    pft::TempDir dir;
    for (std::string name : {"copper.par", "nitroxide.par", "nitroxide_fit.par", "organic_radical.par", "rhombic.par",
                             "bes3t/fit.par"}) {
        const Model a = Model::read(example(name));
        const std::string out = dir.path("out.par").string();
        a.write(out);
        const Model b = Model::read(out);
        expectSameState(ModelAccess::state(a), ModelAccess::state(b), name);
        const std::string text = pft::TempDir::read(out);
        const std::string original = pft::TempDir::read(example(name));
        const std::string firstLine = original.substr(0, original.find_first_of("\r\n"));
        EXPECT_EQ(text.rfind(firstLine + "\r\n", 0), 0u) << name;  // the title
        EXPECT_NE(text.find("\r\n'Freq, centre, sw' "), std::string::npos) << name;
        EXPECT_EQ(b.parameterText(), text) << name;  // writing is stable
    }
}

// Models built through the interface with random values (including g values
// whose stored form is not reached by the obvious decimal) round-trip too.
TEST(ApiParameterFile, RandomModelsRoundTripExactly) {
    pft::TempDir dir;
    std::mt19937 rng(12345);
    auto uni = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int trial = 0; trial < 200; ++trial) {
        Model a;
        a.set("frequency", uni(1, 100));
        a.set("centre", uni(100, 20000));
        a.set("sweep", uni(-500, 500));
        a.set("points", pick(128, 512));
        a.set("harmonic", pick(1, 2));
        a.set("load", pick(0, 1));
        a.set("optimize", pick(0, 1));
        a.set("max_iterations", pick(21, 998));
        a.set("restarts", pick(0, 9));
        a.set("tolerance", uni(0, 1e-3));
        a.setFile("experiment", "exp 'quoted' " + std::to_string(trial) + ".txt");
        a.set("species", pick(1, 7));
        for (int s = 1; s <= a.get("species"); ++s) {
            a.set("theta_code", pick(0, 4), s);
            a.set("phi_points", pick(0, 20), s);
            a.set("line_shape", pick(0, 1), s);
            a.set("nuclei", pick(0, 5), s);
            for (const std::string& p : powderfit::speciesParamNames()) {
                a.set(p, p[0] == 'g' ? uni(1.5, 2.5) : uni(-50, 50), s);
                a.setFitFlag(p, s, 0, pick(0, 1) == 1);
            }
            for (int n = 1; n <= a.get("nuclei", s); ++n) {
                a.set("spin", pick(0, 19) / 2.0, s, n);
                for (const std::string& p : powderfit::nucleusParamNames()) {
                    a.set(p, uni(-200, 200), s, n);
                    a.setFitFlag(p, s, n, pick(0, 1) == 1);
                }
            }
        }
        const std::string out = dir.path("r.par").string();
        a.write(out);
        const Model b = Model::read(out);
        expectSameState(ModelAccess::state(a), ModelAccess::state(b), "trial " + std::to_string(trial));
        if (HasFailure()) {
            ADD_FAILURE() << a.parameterText();
            return;
        }
    }
}

// A change the reader would refuse or replace by a default is refused with
// the allowed range.
TEST(ApiValues, RefusedChangesNameTheRange) {
    Model m = Model::read(example("nitroxide.par"));
    struct Case {
        const char* name;
        double value;
        int species, nucleus;
        const char* message;
    } cases[] = {
        {"points", 1024, 0, 0, "points must be a whole number from 128 to 512, not 1024"},
        {"points", 300.5, 0, 0, "points must be a whole number from 128 to 512, not 300.5"},
        {"harmonic", 3, 0, 0, "harmonic must be a whole number from 1 to 2, not 3"},
        {"species", 8, 0, 0, "species must be a whole number from 0 to 7, not 8"},
        {"restarts", 10, 0, 0, "restarts must be a whole number from 0 to 9, not 10"},
        {"nuclei", 6, 1, 0, "nuclei must be a whole number from 0 to 5, not 6"},
        {"theta_code", 5, 1, 0, "theta_code must be a whole number from 0 to 4, not 5"},
        {"phi_points", -1, 1, 0, "phi_points must be a whole number from 0 to 20, not -1"},
        {"lw_pp", NAN, 1, 0, "lw_pp must be a finite number, not nan"},
        {"g_x", INFINITY, 1, 0, "g_x must be a finite number, not inf"},
        {"spin", 0.7, 1, 1, "spin must be a whole or half-whole number from 0 to 9.5, not 0.7"},
        {"lw_pp", 3, 2, 0, "species 2 does not exist: the model has 1 (1 to 1)"},
        {"A_z", 3, 1, 2, "nucleus 2 of species 1 does not exist: it has 1 (1 to 1)"},
        {"A_q", 3, 1, 1, "'A_q' is not a nucleus parameter (A_x, A_y, A_z, Q)"},
        {"width", 3, 1, 0, "'width' is not a species parameter (intensity, lw_pp, lw_perp, g_x, g_y, g_z)"},
        {"colour", 3, 0, 0, "'colour' is not a run setting"},
    };
    const pf::Model before = ModelAccess::state(m);
    for (const Case& c : cases) {
        try {
            m.set(c.name, c.value, c.species, c.nucleus);
            ADD_FAILURE() << c.name << " = " << c.value << " was taken";
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    expectSameState(before, ModelAccess::state(m), "after refused changes");
    EXPECT_THROW(m.setFile("simulation", std::string(129, 'a')), ValueError);
    EXPECT_THROW(m.setFile("simulation", std::string("a\0b", 3)), ValueError);
    // accepted values in user units
    m.set("g_x", 2.0061, 1);
    EXPECT_EQ(ModelAccess::state(m).X(1, 4), pf::gToStored(static_cast<float>(2.0061)));
    EXPECT_FLOAT_EQ(static_cast<float>(m.get("g_x", 1)), 2.0061f);
    m.set("harmonic", 2);
    EXPECT_EQ(ModelAccess::state(m).IHARM, 1);
    m.setFitFlag("A_z", 1, 1, true);
    m.setFitFlag("lw_pp", 1, 0, true);
    const auto ids = m.fitted();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0].key(), "1.lw_pp");
    EXPECT_EQ(ids[1].key(), "1.n1.A_z");
}

// The caller's arrays receive the same bits as the simulation file's run.
TEST(ApiSimulation, CallerArraysHoldTheProgramsSpectrum) {
    Model m = Model::read(example("nitroxide.par"));
    std::vector<float> field(m.points()), y(m.points());
    m.simulate(field, y);
    auto w = std::make_unique<pf::SimWork>();
    pf::Model direct = ModelAccess::state(m);
    pf::SIMDRV(direct, 0, direct.NPTS, direct.NSPEC, *w);
    EXPECT_EQ(std::memcmp(y.data(), direct.YSIM_.data(), y.size() * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(field.data(), direct.HFIELD_.data(), field.size() * sizeof(float)), 0);
    std::vector<float> wrong(10);
    EXPECT_THROW(m.simulate(wrong, wrong), ValueError);
}

// Paths beyond the 128 characters of a name in the model: the parameter file
// is refused (its name would be cut and another file opened); the simulation
// file is written where it was asked for; a NUL byte never opens or writes
// the part of the name before it.
TEST(ApiFiles, LongPathsAndNulBytes) {
    pft::TempDir dir;
    std::filesystem::path deep = dir.path("");
    while (deep.string().size() < 140) deep /= "a-folder-with-a-long-name";
    std::filesystem::create_directories(deep);
    const std::string par = (deep / "nitroxide.par").string();
    std::filesystem::copy_file(example("nitroxide.par"), par);
    try {
        Model::read(par);
        ADD_FAILURE() << "a name of " << par.size() << " characters was read";
    } catch (const powderfit::FileError& e) {
        EXPECT_NE(std::string(e.what()).find("parameter file name has " + std::to_string(par.size()) +
                                             " characters; at most 128 are allowed"),
                  std::string::npos)
            << e.what();
    }
    Model m = Model::read(example("nitroxide.par"));
    m.simulate();
    const std::string sim = (deep / "simulated.txt").string();
    m.writeSimulation(sim);
    EXPECT_EQ(pft::TempDir::read(sim).size(), static_cast<std::size_t>(m.points()) * 20);  // 18 characters, CR LF

    const std::string cut = dir.path("x").string();
    std::filesystem::copy_file(example("nitroxide.par"), cut);
    EXPECT_THROW(Model::read(cut + std::string(1, '\0') + "y"), powderfit::FileError);
    EXPECT_THROW(m.writeSimulation(cut + std::string(1, '\0') + "y"), powderfit::FileError);
    EXPECT_EQ(pft::TempDir::read(cut), pft::TempDir::read(example("nitroxide.par")));  // not overwritten
}

// Removing a species or a nucleus moves every later one up whole: values,
// settings, spins and fit flags, with their bits; out-of-range positions are
// refused and leave the model as it was.
TEST(ApiValues, RemovingSpeciesAndNucleiMovesTheLaterOnesUp) {
    Model a;
    a.set("species", 3);
    for (int s = 1; s <= 3; ++s) {
        a.set("theta_code", s, s);
        a.set("phi_points", 2 * s, s);
        a.set("line_shape", s % 2, s);
        a.set("nuclei", s + 1, s);
        for (const std::string& p : powderfit::speciesParamNames()) {
            a.set(p, p[0] == 'g' ? 2.0 + 0.001 * s : 1.1 * s, s);
            a.setFitFlag(p, s, 0, s == 3);
        }
        for (int n = 1; n <= s + 1; ++n) {
            a.set("spin", 0.5 * n, s, n);
            for (const std::string& p : powderfit::nucleusParamNames()) {
                a.set(p, 10.0 * s + 0.3 * n, s, n);
                a.setFitFlag(p, s, n, n == s);
            }
        }
    }
    // Species `to` of `after` is species `from` of `before`, all of it.
    auto expectSpecies = [](const Model& after, int to, const Model& before, int from, const std::string& why) {
        for (const char* name : {"theta_code", "phi_points", "line_shape", "nuclei"})
            EXPECT_EQ(after.get(name, to), before.get(name, from)) << why << ": " << name;
        for (const std::string& p : powderfit::speciesParamNames()) {
            EXPECT_EQ(after.get(p, to), before.get(p, from)) << why << ": " << p;
            EXPECT_EQ(after.fitFlag(p, to), before.fitFlag(p, from)) << why << ": " << p;
        }
    };
    // Nucleus `to` of species `st` of `after` is nucleus `from` of species `sf` of `before`.
    auto expectNucleus = [](const Model& after, int st, int to, const Model& before, int sf, int from,
                            const std::string& why) {
        EXPECT_EQ(after.get("spin", st, to), before.get("spin", sf, from)) << why;
        for (const std::string& p : powderfit::nucleusParamNames()) {
            EXPECT_EQ(after.get(p, st, to), before.get(p, sf, from)) << why << ": " << p;
            EXPECT_EQ(after.fitFlag(p, st, to), before.fitFlag(p, sf, from)) << why << ": " << p;
        }
    };

    Model b = a;
    b.removeSpecies(2);
    EXPECT_EQ(b.get("species"), 2);
    expectSpecies(b, 1, a, 1, "the species before the removed one");
    expectSpecies(b, 2, a, 3, "the species after it");
    for (int n = 1; n <= 4; ++n) expectNucleus(b, 2, n, a, 3, n, "a nucleus of the moved species");

    Model c = a;
    c.removeNucleus(3, 2);
    EXPECT_EQ(c.get("nuclei", 3), 3);
    expectNucleus(c, 3, 1, a, 3, 1, "the nucleus before the removed one");
    expectNucleus(c, 3, 2, a, 3, 3, "the nucleus after it");
    expectNucleus(c, 3, 3, a, 3, 4, "the last nucleus");
    expectSpecies(c, 2, a, 2, "another species");

    Model d = a;
    const std::string before = d.parameterText();
    EXPECT_THROW(d.removeSpecies(0), ValueError);
    EXPECT_THROW(d.removeSpecies(4), ValueError);
    EXPECT_THROW(d.removeNucleus(1, 3), ValueError);  // species 1 has two nuclei
    EXPECT_EQ(d.parameterText(), before);
}

// A file error says what kind it is, so that a caller (Python's exception
// types) never reads the message: each way into the library that opens a
// file, and each kind it can meet.  (Run as root, a permission refusal cannot
// be made here; the errno mapping is checked directly.)
TEST(ApiFiles, FileErrorsCarryTheirKind) {
    using Kind = powderfit::FileError::Kind;
    pft::TempDir dir;
    const std::string missing = dir.path("missing.par").string(), folder = dir.path("").string();
    const std::string malformed = dir.file("bad.par", "title\nnot a parameter file\n");
    const std::string noFolder = dir.path("no/such/out.txt").string();
    const std::string lonely = dir.path("lonely.DTA").string();  // a BES3T data file without its .DSC
    std::filesystem::copy_file(std::string(POWDERFIT_EXAMPLES) + "/bes3t/nitroxide.DTA", lonely);
    Model m = Model::read(example("nitroxide.par"));
    m.simulate();
    const struct {
        std::function<void()> call;
        Kind kind;
        const char* why;
    } cases[] = {
        {[&] { Model::read(missing); }, Kind::NotFound, "a parameter file that is not there"},
        {[&] { Model::read(folder); }, Kind::IsDirectory, "a parameter file that is a folder"},
        {[&] { Model::read(malformed); }, Kind::Malformed, "a parameter file that does not parse"},
        {[&] { Model::read(""); }, Kind::Io, "a blank name"},
        {[&] { powderfit::readSpectrum(missing); }, Kind::NotFound, "a measured file that is not there"},
        {[&] { powderfit::readSpectrum(lonely); }, Kind::Io, "a BES3T pair without its companion file"},
        {[&] { powderfit::readFitOptions(missing); }, Kind::NotFound, "a fit options file that is not there"},
        {[&] { powderfit::parseFitOptions("baseline = 9", "o.toml"); }, Kind::Malformed, "a bad option value"},
        {[&] { m.writeSimulation(noFolder); }, Kind::NotFound, "an output in a folder that is not there"},
        {[&] { m.writeSimulation(folder); }, Kind::IsDirectory, "an output onto a folder"},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.why << ": no error";
        } catch (const powderfit::FileError& e) {
            EXPECT_EQ(static_cast<int>(e.kind()), static_cast<int>(c.kind)) << c.why << ": " << e.what();
        }
    }
    EXPECT_EQ(powderfit::FileError::kindOf(EACCES), Kind::Permission);
    EXPECT_EQ(powderfit::FileError::kindOf(EFBIG), Kind::TooLarge);
    EXPECT_EQ(powderfit::FileError::kindOf(EIO), Kind::Io);

    // The importer's own error keeps the kind of the file error underneath.
    const struct {
        std::function<void()> call;
        Kind kind;
        const char* why;
    } imports[] = {
        {[&] { powderfit::gridFromParfile(missing); }, Kind::NotFound, "a grid's parameter file that is not there"},
        {[&] { powderfit::gridFromParfile(folder); }, Kind::IsDirectory, "a grid's parameter file that is a folder"},
        {[&] { powderfit::writeTwoColumn(noFolder, {1.0}, {2.0}); }, Kind::NotFound, "a two-column output in no folder"},
        {[&] { powderfit::writeTwoColumn(folder, {1.0}, {2.0}); }, Kind::IsDirectory, "a two-column output onto a folder"},
    };
    for (const auto& c : imports) {
        try {
            c.call();
            ADD_FAILURE() << c.why << ": no error";
        } catch (const powderfit::ImportError& e) {
            EXPECT_EQ(static_cast<int>(e.kind()), static_cast<int>(c.kind)) << c.why << ": " << e.what();
        }
    }
}

// Assigning to a model whose parts were moved away gives it new ones.
TEST(ApiModel, AMovedFromModelTakesAnAssignment) {
    Model a = Model::read(example("nitroxide.par"));
    Model b = std::move(a);
    a = b;
    std::vector<float> fa(static_cast<std::size_t>(a.points())), ya(fa.size()), fb(fa.size()), yb(fa.size());
    a.simulate(fa, ya);
    b.simulate(fb, yb);
    EXPECT_EQ(ya, yb);
}

// Progress reaches the caller after every evaluation with the best values so
// far; a cancel flag set from another thread ends the fit with the best point
// in the model.
TEST(ApiFit, ProgressAndCancellation) {
    Model m = Model::read(example("nitroxide.par"));
    m.set("points", 256);
    std::vector<float> field(256), y(256);
    m.simulate(field, y);
    m.setMeasured(y);
    m.set("lw_pp", 3.5, 1);
    m.setFitFlag("lw_pp", 1, 0, true);
    m.setFitFlag("A_z", 1, 1, true);
    std::atomic<bool> cancel{false};
    int calls = 0;
    double lastBest = 1e30;
    powderfit::FitOptions o;
    o.clock = pft::fixedClock();
    o.writePrintout = false;
    o.cancel = &cancel;
    o.progress = [&](const powderfit::FitProgressInfo& p) {
        ++calls;
        EXPECT_EQ(p.evaluations, calls);
        EXPECT_LE(p.bestError, lastBest);
        EXPECT_LE(p.bestError, p.error);
        lastBest = p.bestError;
        ASSERT_EQ(p.best->size(), 2u);
        if (calls == 25) cancel = true;  // as another thread would
    };
    powderfit::FitResult r = m.fit(o);
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(calls, 25);
    EXPECT_FALSE(r.hasUncertainties);
    m.simulate();
    EXPECT_FLOAT_EQ(static_cast<float>(m.spectralError()), static_cast<float>(lastBest));

    // run to its end: the fitted width comes back and the restart rows are there
    cancel = false;
    o.progress = nullptr;
    r = m.fit(o);
    EXPECT_FALSE(r.cancelled);
    EXPECT_EQ(r.restarts.size(), static_cast<std::size_t>(m.get("restarts") + 2));
    ASSERT_EQ(r.parameters.size(), 2u);
    EXPECT_NEAR(r.parameters[0].value, 3.0, 0.01);
    EXPECT_EQ(r.seed, 7u);
}

// Two threads read one model at once through a const reference, as the
// thread rule on Model allows: every reading member gives what it gives alone,
// and none of them changes what the other sees meanwhile (the simulation file
// written with extras carries the compared measured column without putting
// it into the model's own measured spectrum).
TEST(ApiThreads, ReadingMembersRunTogetherOnOneModel) {
    pft::TempDir dir;
    Model model = pft::workedExample();
    const powderfit::FitExtras extras = pft::workedExampleOptions();
    model.setFitFlag("lw_pp", 1, 0, true);
    model.setFitFlag("g_x", 1, 0, true);
    model.simulate();

    // Everything a reader gets, once for the model and once for a thread.
    struct Seen {
        std::string report, simulation, snapshot;
        std::vector<powderfit::ParamId> fitted;
        std::vector<float> measured, compared, baseline;
        double error = 0;
        bool operator==(const Seen&) const = default;
    };
    auto read = [&](const Model& m, const std::string& sim) {
        Seen s;
        powderfit::StringConsole con;
        m.report(con, powderfit::Date{2026, 12, 14});
        s.report = con.str();
        m.checkFitOptions(extras);
        s.fitted = m.fitted();
        s.measured = m.measured();
        s.compared = m.comparedMeasured(extras, &s.baseline);
        s.error = m.spectralError(extras);
        m.writeSimulation(sim, extras);
        s.simulation = pft::TempDir::read(sim);
        s.snapshot = m.snapshot();
        return s;
    };
    const Seen alone = read(model, dir.path("alone.txt").string());
    ASSERT_FALSE(alone.compared.empty());
    ASSERT_NE(alone.compared, alone.measured);  // the file's column differs from the model's spectrum

    constexpr int kRounds = 40;
    int differing[2] = {0, 0};
    auto reader = [&](const Model& m, int t) {
        const std::string sim = dir.path("thread" + std::to_string(t) + ".txt").string();
        for (int k = 0; k < kRounds; ++k)
            if (!(read(m, sim) == alone)) ++differing[t];
    };
    std::thread first(reader, std::cref(model), 0), second(reader, std::cref(model), 1);
    first.join();
    second.join();
    EXPECT_EQ(differing[0], 0);
    EXPECT_EQ(differing[1], 0);
}
