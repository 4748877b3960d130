// The joint fit of a model file: spectra made by the model with known values
// and noise are fitted back, the ties hold in the result, the uncertainties
// match the scatter of repeated fits, and bad fits are refused by name.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "powderfit/modelfile.hpp"
#include "testutil.hpp"

namespace {

// A cheap species: axial g, one spin-1/2 nucleus, a broad Gaussian line.
const std::string kSpecies =
    "[[species]]\nname = \"S\"\ng = [2.05, 2.25]\nlw_gauss = 25.0\n"
    "[[species.nucleus]]\nname = \"n\"\nspin = 0.5\nA = [10.0, 150.0]\n";
// X and Q band on 150 points each; the X-band field reads 4 G low.
const std::string kAxes =
    "[[spectrum]]\nname = \"X\"\nfrequency = 9.5\nfield = [2850.0, 3450.0]\npoints = 150\noffset = 4.0\n"
    "[[spectrum]]\nname = \"Q\"\nfrequency = 34.0\nfield = [10600.0, 12000.0]\npoints = 150\n";

// Simulates every spectrum of `truth` and writes NAME.txt beside `dir`:
// scale times the simulation plus a constant, with Gaussian noise of
// `share` of the largest magnitude; returns each file's noise.
std::vector<double> writeMeasured(const pft::TempDir& dir, const std::string& truth, std::mt19937& gen, double share = 0.01) {
    const auto sims = powderfit::ModelFile::fromText(truth, dir.path("truth.toml").string()).simulate();
    std::vector<double> noises;
    std::normal_distribution<double> z(0.0, 1.0);
    for (std::size_t k = 0; k < sims.size(); ++k) {
        const auto& s = sims[k];
        const double scale = 1000.0 * static_cast<double>(k + 1);
        double big = 0;
        for (double y : s.intensity) big = std::max(big, std::fabs(scale * y));
        const double noise = share * big;
        std::ofstream f(dir.path(s.name + ".txt"));
        char line[80];
        for (std::size_t i = 0; i < s.field.size(); ++i) {
            std::snprintf(line, sizeof line, "%.10g %.10g\n", s.field[i], scale * s.intensity[i] + 2.0 + noise * z(gen));
            f << line;
        }
        noises.push_back(noise);
    }
    return noises;
}

const powderfit::FitParameter& param(const powderfit::ModelFit& f, const std::string& path) {
    for (const auto& p : f.parameters)
        if (p.path == path) return p;
    throw std::runtime_error("no parameter " + path);
}
const powderfit::TiedParameter& tied(const powderfit::ModelFit& f, const std::string& path) {
    for (const auto& t : f.tied)
        if (t.path == path) return t;
    throw std::runtime_error("no tied parameter " + path);
}

// The fit model: both spectra on their measured files, each with a
// constant baseline, the species at start values off the truth.
std::string fitModel(const std::string& extra, const std::string& species = kSpecies) {
    return "[[spectrum]]\nname = \"X\"\nfrequency = 9.5\nmeasured = \"X.txt\"\nbaseline = 0\n"
           "[[spectrum]]\nname = \"Q\"\nfrequency = 34.0\nmeasured = \"Q.txt\"\nbaseline = 0\n" +
           species + extra;
}

// The X+Q pair with an X offset is fitted back by the default method (global
// search and Levenberg-Marquardt): every value within 4 sigma of the truth,
// every spectrum down to its noise.
TEST(ModelFit, AnXQPairWithAnXOffsetIsFittedBackWithinItsUncertainties) {
    pft::TempDir dir;
    std::mt19937 gen(2901);
    const std::vector<double> noise = writeMeasured(dir, kAxes + kSpecies, gen);
    const std::string species =
        "[[species]]\nname = \"S\"\ng = [2.04, 2.26]\nlw_gauss = 20.0\n"
        "[[species.nucleus]]\nname = \"n\"\nspin = 0.5\nA = [10.0, 140.0]\n";
    const std::string vary =
        "[vary]\n\"S.g_perp\" = [2.0, 2.1]\n\"S.g_par\" = [2.2, 2.3]\n\"S.lw_gauss\" = [10.0, 40.0]\n"
        "\"S.n.A_par\" = [120.0, 180.0]\n\"X.offset\" = [-10.0, 10.0]\n[fit]\nseed = 3\n";
    // The files' own noise: the reduced chi2 then checks the weights and the degrees of freedom.
    std::string model = fitModel(vary, species);
    model.replace(model.find("baseline = 0\n"), 0, "noise = " + std::to_string(noise[0]) + "\n");
    model.replace(model.rfind("baseline = 0\n"), 0, "noise = " + std::to_string(noise[1]) + "\n");
    const auto f = powderfit::ModelFile::fromText(model, dir.path("m.toml").string()).fit();
    const struct {
        const char* path;
        double truth;
    } truths[] = {{"S.g_perp", 2.05}, {"S.g_par", 2.25}, {"S.lw_gauss", 25.0}, {"S.n.A_par", 150.0}, {"X.offset", 4.0}};
    for (const auto& t : truths) {
        const auto& p = param(f, t.path);
        ASSERT_TRUE(p.sigma) << t.path;
        EXPECT_GT(*p.sigma, 0) << t.path;
        EXPECT_LT(std::fabs(p.value - t.truth), 4 * *p.sigma) << t.path << " " << p.value << " +- " << *p.sigma;
        EXPECT_NEAR((*p.ci95)[1] - (*p.ci95)[0], 2 * 1.96 * *p.sigma, 1e-12 * std::fabs(p.value));
    }
    for (const auto& s : f.spectra) {
        ASSERT_TRUE(s.reducedChi2) << s.name;
        EXPECT_GT(*s.reducedChi2, 0.75) << s.name;
        EXPECT_LT(*s.reducedChi2, 1.3) << s.name;
        EXPECT_EQ(s.points, 150) << s.name;
    }
    EXPECT_TRUE(f.warnings.empty()) << f.warnings.front();
    EXPECT_EQ(f.seed, 3u);
    EXPECT_NE(f.method.find("global search"), std::string::npos) << f.method;
}

// Ties in a fit: an isotropic g (g_par tied to g_perp), 63Cu/65Cu couplings in
// the ratio of their nuclear g factors, and a second species sharing the
// first one's g; the tied values follow, and their sigmas are the ones
// propagated by hand here from the fitted parameters' sigmas and correlation.
TEST(ModelFit, TiedParametersFollowAndCarryTheirPropagatedSigma) {
    pft::TempDir dir;
    std::mt19937 gen(2902);
    const double ratio = 1.0711;  // g_n(65Cu) / g_n(63Cu)
    const std::string truth =
        "[[species]]\nname = \"S\"\ng = [2.12, 2.12]\nlw_gauss = 20.0\n"
        "[[species.nucleus]]\nname = \"a\"\nisotope = \"63Cu\"\nA = [30.0, 80.0]\n"
        "[[species]]\nname = \"T\"\nweight = 0.45\ng = [2.12, 2.12]\nlw_gauss = 20.0\n"
        "[[species.nucleus]]\nname = \"b\"\nisotope = \"65Cu\"\nA = [32.133, 85.688]\n";  // A of "a" times the ratio
    writeMeasured(dir, kAxes + truth, gen);
    const std::string start =
        "[[species]]\nname = \"S\"\ng = [2.117, 2.117]\nlw_gauss = 22.0\n"
        "[[species.nucleus]]\nname = \"a\"\nisotope = \"63Cu\"\nA = [28.0, 78.0]\n"
        "[[species]]\nname = \"T\"\nweight = 0.45\ng = [2.117, 2.117]\nlw_gauss = 20.0\n"
        "[[species.nucleus]]\nname = \"b\"\nisotope = \"65Cu\"\nA = [32.0, 85.0]\n";
    const std::string extra =
        "[vary]\n\"S.g_perp\" = [2.1, 2.14]\n\"S.lw_gauss\" = [10.0, 30.0]\n\"S.a.A_perp\" = [20.0, 40.0]\n"
        "\"S.a.A_par\" = [60.0, 100.0]\n\"X.offset\" = [-10.0, 10.0]\n"
        "[tie]\n\"S.g_par\" = \"S.g_perp\"\n\"T.g_perp\" = \"S.g_perp\"\n\"T.g_par\" = \"S.g_par\"\n"
        "\"T.b.A_perp\" = \"S.a.A_perp * 1.0711\"\n\"T.b.A_par\" = \"S.a.A_par * 1.0711\"\n"
        "\"T.lw_gauss\" = \"S.lw_gauss + 100 * (S.g_perp - 2.12)\"\n";
    const auto f = powderfit::ModelFile::fromText(fitModel(extra, start), dir.path("m.toml").string()).fit();
    const auto &g = param(f, "S.g_perp"), &a = param(f, "S.a.A_par"), &w = param(f, "S.lw_gauss");
    EXPECT_LT(std::fabs(g.value - 2.12), 4 * *g.sigma);
    EXPECT_LT(std::fabs(a.value - 80.0), 4 * *a.sigma);
    EXPECT_EQ(tied(f, "S.g_par").value, g.value);
    EXPECT_EQ(tied(f, "T.g_par").value, g.value);  // a tie of a tie
    EXPECT_NEAR(tied(f, "T.b.A_par").value, ratio * a.value, 1e-12 * a.value);
    EXPECT_NEAR(*tied(f, "S.g_par").sigma, *g.sigma, 1e-3 * *g.sigma);
    EXPECT_NEAR(*tied(f, "T.b.A_par").sigma, ratio * *a.sigma, 1e-3 * ratio * *a.sigma);
    // lw_T = lw_S + 100 g: var = s_w^2 + 100^2 s_g^2 + 2 * 100 rho s_w s_g.
    std::size_t iw = 0, ig = 0;
    for (std::size_t i = 0; i < f.correlationNames.size(); ++i) {
        if (f.correlationNames[i] == "S.lw_gauss") iw = i;
        if (f.correlationNames[i] == "S.g_perp") ig = i;
    }
    const double rho = *f.correlation[iw][ig];
    const double expected = std::sqrt(*w.sigma * *w.sigma + 1e4 * *g.sigma * *g.sigma + 200 * rho * *w.sigma * *g.sigma);
    EXPECT_NEAR(*tied(f, "T.lw_gauss").sigma, expected, 1e-3 * expected);
    EXPECT_NEAR(*f.correlation[ig][ig], 1.0, 1e-12);
}

// One spectrum fitted by each method from the same start recovers the known
// values within their uncertainties.
TEST(ModelFit, ASingleSpectrumIsFittedBackByEveryMethod) {
    pft::TempDir dir;
    std::mt19937 gen(2906);
    writeMeasured(dir, kAxes.substr(0, kAxes.find("[[spectrum]]", 1)) + kSpecies, gen);
    const char* methods[] = {
        "",                      // the default: global search and Levenberg-Marquardt
        "method = \"lm\"\n",       // Levenberg-Marquardt from the start values
        "method = \"simplex\"\n",  // the simplex from the start values
    };
    for (const char* method : methods) {
        const std::string model =
            "[[spectrum]]\nname = \"X\"\nfrequency = 9.5\nmeasured = \"X.txt\"\nbaseline = 0\noffset = 4.0\n"
            "[[species]]\nname = \"S\"\ng = [2.052, 2.245]\nlw_gauss = 25.0\n"
            "[[species.nucleus]]\nname = \"n\"\nspin = 0.5\nA = [10.0, 145.0]\n"
            "[vary]\n\"S.g_perp\" = [2.0, 2.1]\n\"S.g_par\" = [2.2, 2.3]\n\"S.n.A_par\" = [120.0, 180.0]\n"
            "[fit]\n" + std::string(method);
        const auto f = powderfit::ModelFile::fromText(model, dir.path("m.toml").string()).fit();
        const struct {
            const char* path;
            double truth;
        } truths[] = {{"S.g_perp", 2.05}, {"S.g_par", 2.25}, {"S.n.A_par", 150.0}};
        EXPECT_TRUE(f.warnings.empty()) << method;
        for (const auto& t : truths) {
            const auto& p = param(f, t.path);
            ASSERT_TRUE(p.sigma) << method << t.path;
            EXPECT_LT(std::fabs(p.value - t.truth), 4 * *p.sigma) << method << t.path << " " << p.value << " +- " << *p.sigma;
        }
    }
}

// Monte Carlo calibration: over 40 noise draws of the X+Q pair (shared g
// and A, one X offset), the reported sigma of each parameter is within
// 0.8 to 1.25 of the scatter of its fitted values.
TEST(ModelFit, SigmasOfAJointFitMatchTheScatterOfRepeatedFits) {
    const char* paths[] = {"S.g_perp", "S.g_par", "S.n.A_par", "X.offset"};
    const std::string extra =
        "[vary]\n\"S.g_perp\" = [2.0, 2.1]\n\"S.g_par\" = [2.2, 2.3]\n\"S.n.A_par\" = [120.0, 180.0]\n"
        "\"X.offset\" = [-10.0, 10.0]\n[fit]\nmethod = \"lm\"\n";
    std::mt19937 gen(2903);
    const int draws = 40;
    std::vector<std::vector<double>> values(4), sigmas(4);
    for (int d = 0; d < draws; ++d) {
        pft::TempDir dir;
        writeMeasured(dir, kAxes + kSpecies, gen);
        const auto f = powderfit::ModelFile::fromText(fitModel(extra), dir.path("m.toml").string()).fit();
        for (int j = 0; j < 4; ++j) {
            const auto& p = param(f, paths[j]);
            ASSERT_TRUE(p.sigma) << paths[j];
            values[j].push_back(p.value);
            sigmas[j].push_back(*p.sigma);
        }
    }
    for (int j = 0; j < 4; ++j) {
        double mean = 0, s2 = 0, sig = 0;
        for (double v : values[j]) mean += v / draws;
        for (double v : values[j]) s2 += (v - mean) * (v - mean) / (draws - 1);
        for (double s : sigmas[j]) sig += s * s / draws;
        const double ratio = std::sqrt(sig) / std::sqrt(s2);
        EXPECT_GT(ratio, 0.8) << paths[j];
        EXPECT_LT(ratio, 1.25) << paths[j];
    }
}

// A background trace (on a finer axis of its own) is resampled onto the
// spectrum and subtracted with a fitted amplitude; the offsets of all
// spectra varying at once draw the warning.
TEST(ModelFit, ABackgroundTraceIsFittedAsALinearTermAndAllOffsetsVaryingWarns) {
    pft::TempDir dir;
    std::mt19937 gen(2904);
    writeMeasured(dir, kAxes + kSpecies, gen);
    // The cavity's signal: a broad line at 3200 G, 1200 points over 2800-3500 G.
    std::vector<double> bgField, bg;
    {
        std::ofstream f(dir.path("cavity.txt"));
        for (int i = 0; i < 1200; ++i) {
            const double b = 2800.0 + 700.0 * i / 1199.0, x = (b - 3200.0) / 60.0;
            f << b << " " << -x * std::exp(-x * x) << "\n";
        }
    }
    // X.txt plus 30 times the trace at its points.
    std::vector<std::pair<double, double>> pts;
    {
        std::ifstream in(dir.path("X.txt"));
        double b, y;
        while (in >> b >> y) pts.emplace_back(b, y);
    }
    {
        std::ofstream out(dir.path("X.txt"));
        out.precision(12);
        for (auto [b, y] : pts) {
            const double x = (b - 3200.0) / 60.0;
            out << b << " " << y + 30.0 * -x * std::exp(-x * x) << "\n";
        }
    }
    std::string model = fitModel(
        "[vary]\n\"S.g_perp\" = [2.0, 2.1]\n\"X.offset\" = [-10.0, 10.0]\n\"Q.offset\" = [-10.0, 10.0]\n[fit]\nmethod = \"lm\"\n");
    model.replace(model.find("baseline = 0\n"), 0, "background = \"cavity.txt\"\n");
    const auto f = powderfit::ModelFile::fromText(model, dir.path("m.toml").string()).fit();
    ASSERT_TRUE(f.spectra[0].background);
    const auto& lin = f.linear;
    const auto it = std::find_if(lin.begin(), lin.end(), [](const auto& l) { return l.spectrum == "X" && l.name == "background"; });
    ASSERT_NE(it, lin.end());
    EXPECT_LT(std::fabs(it->value - 30.0), 4 * *it->sigma) << it->value << " +- " << *it->sigma;
    ASSERT_EQ(f.warnings.size(), 1u);
    EXPECT_NE(f.warnings[0].find("the offsets of all spectra vary"), std::string::npos);
}

// Fits that cannot run are refused, naming the file, the line and the key.
TEST(ModelFit, AFitThatCannotRunIsRefusedByName) {
    pft::TempDir dir;
    std::mt19937 gen(2905);
    writeMeasured(dir, kAxes + kSpecies, gen);
    const std::string m = dir.path("m.toml").string();
    const struct {
        std::string extra, expected;
    } cases[] = {
        {"[vary]\n\"S.g_perp\" = [2.1, 2.2]\n", m + ":20: key 'vary.S.g_perp': the start value 2.05 lies outside the bounds [2.1, 2.2]"},  // start outside bounds
        {"[vary]\n\"S.g_perp\" = true\n[tie]\n\"S.weight\" = \"1 / X.offset\"\n",
         m + ":22: key 'tie.S.weight': division by zero in \"1 / X.offset\""},  // found at the start values
        {"[vary]\n\"X.phase\" = true\n[tie]\n\"X.offset\" = \"Q.phase\"\n\"Q.phase\" = \"X.offset\"\n",
         m + ":22: key 'tie.X.offset': a cycle of ties: X.offset -> Q.phase -> X.offset"},  // spectrum paths tie like species paths
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            powderfit::ModelFile::fromText(fitModel(c.extra), m).fit();
        } catch (const powderfit::FileError& e) {
            got = e.what();
        }
        EXPECT_NE(got.find(c.expected), std::string::npos) << "expected: " << c.expected << "\ngot: " << got;
    }
}

// A fit stopped through its cancel flag returns promptly, says so, and ends
// on a point it evaluated (within the bounds): a global search of far more
// starts than the wait allows, and every method stopped before its start
// (which leaves the start values).
TEST(ModelFit, AFitStoppedByItsCancelFlagReturnsPromptlyAndSaysSo) {
    pft::TempDir dir;
    std::mt19937 gen(2903);
    writeMeasured(dir, kAxes + kSpecies, gen);
    const std::string vary =
        "[vary]\n\"S.g_perp\" = [2.0, 2.1]\n\"S.g_par\" = [2.2, 2.3]\n\"S.lw_gauss\" = [10.0, 40.0]\n"
        "\"S.n.A_par\" = [120.0, 180.0]\n";
    struct Case {
        std::string fit;
        int stopAfterMs;
        const char* why;
    } cases[] = {
        {"[fit]\nsearch = \"random\"\nstarts = 100000\n", 150, "a global search far longer than the wait"},
        {"[fit]\nsearch = \"random\"\nstarts = 100000\n", 0, "the search stopped before its start"},
        {"[fit]\nmethod = \"lm\"\n", 0, "Levenberg-Marquardt alone, stopped before its start"},
        {"[fit]\nmethod = \"simplex\"\n", 0, "the simplex, stopped before its start"},
    };
    for (const Case& c : cases) {
        const auto model = powderfit::ModelFile::fromText(fitModel(vary + c.fit), dir.path("fit.toml").string());
        std::atomic<bool> cancel{c.stopAfterMs == 0};
        powderfit::ModelFitOptions o;
        o.cancel = &cancel;
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.stopAfterMs));
            cancel = true;
        });
        const auto t0 = std::chrono::steady_clock::now();
        testing::internal::CaptureStderr();
        const powderfit::ModelFit f = model.fit(o);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.why << ": the solver is quiet";
        stopper.join();
        EXPECT_TRUE(f.cancelled) << c.why;
        EXPECT_LT(seconds, c.stopAfterMs / 1000.0 + 3.0) << c.why;
        ASSERT_FALSE(f.warnings.empty()) << c.why;
        EXPECT_NE(f.warnings.back().find("stopped"), std::string::npos) << c.why;
        const double g = param(f, "S.g_perp").value;
        EXPECT_TRUE(g >= 2.0 && g <= 2.1) << c.why << ": " << g;
        if (c.stopAfterMs == 0) {
            EXPECT_EQ(param(f, "S.lw_gauss").value, 25.0) << c.why;
        }
    }
}

}  // namespace
