#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>

#include "driver/run.hpp"
#include "powderfit/model.hpp"
#include "powderfit/results.hpp"
#include "fitting/fitopts.hpp"
#include "fitting/fittest.hpp"
#include "fitting/workedexample.hpp"
#include "fitting/uncertainty.hpp"
#include "testutil.hpp"
#include "textio/errors.hpp"
#include "traces/loadexp.hpp"
#include "traces/simfile.hpp"

using namespace pf;

namespace {

// The nitroxide of syntheticMeasured fitted in lw_pp, g_x, g_z and A_z.
constexpr int kCols[] = {2, 4, 6, 9};
constexpr double kSteps[] = {0.01, 0.01, 0.01, 0.05};  // stored units, for the Jacobian

struct Nitroxide {
    std::unique_ptr<FitWork> w = std::make_unique<FitWork>();
    Model m;
    std::array<float, MAXPAR> truth{};
    Nitroxide() : m(pft::syntheticMeasured(w->sim)) {
        for (int c : kCols) m.IFIT(1, c) = 1;
        for (int c = 1; c <= MAXPAR; ++c) truth[c - 1] = m.X(1, c);
        w->printout = false;
    }
    // The measured spectrum: the true simulation plus f(t, point), scaled to
    // 400 as the loader scales it.  Returns the factor of that scaling.
    template <class F>
    double measure(F extra) {
        SIMDRV(m, 0, m.NPTS, m.NSPEC, w->sim);
        for (int i = 1; i <= m.NPTS; ++i) {
            const double t = (m.HFIELD(i) - m.HCENT) / (0.5 * m.HSWEEP);
            m.YEXP(i) = static_cast<float>(m.YSIM(i) + extra(t, m.HFIELD(i)));
        }
        const float top = measuredMax(m, m.NPTS);
        scaleMeasured(m, m.NPTS, top);
        return 400.0 / top;
    }
    // Starting guesses off the truth.
    void offStart() {
        m.X(1, 2) = 3.4f;
        m.X(1, 4) = gToStored(2.0071f);
        m.X(1, 6) = gToStored(2.0027f);
        m.X(1, 9) = 31.5f;
    }
    std::string fit(const FitExtras* o, std::uint32_t seed = 11) {
        w->extras = o;
        StringOut con;
        FITDRV(m, *w, con, pft::fixedClock(seed));
        return con.str();
    }
    double off(int k) const { return std::fabs(static_cast<double>(m.X_[parPos(1, kCols[k]) - 1]) - truth[kCols[k] - 1]); }
};

// Standard deviations of the four parameters (stored units), then of the
// linear terms, at the model's point for white noise of `noise` on the 400
// scale: sigma^2 diag((J'J)^-1), J holding the linear terms' design columns
// beside a * d ysim / d p.
std::vector<double> sigmas(Nitroxide& n, const FitExtras& o, double noise) {
    const LinearDesign d = linearDesign(n.m, n.w->sim, o);
    std::vector<std::vector<double>> cols;
    for (int k = 0; k < 4; ++k) {
        const int c = kCols[k];
        const float x = n.m.X(1, c);
        std::vector<double> col(d.points.size());
        for (int sgn : {1, -1}) {
            n.m.X(1, c) = static_cast<float>(x + sgn * kSteps[k]);
            SIMDRV(n.m, 0, n.m.NPTS, n.m.NSPEC, n.w->sim);
            for (std::size_t q = 0; q < d.points.size(); ++q)
                col[q] += sgn * d.scale * n.m.YSIM_[d.points[q]] / (2 * kSteps[k]);
        }
        n.m.X(1, c) = x;
        cols.push_back(col);
    }
    for (const auto& c : d.columns) cols.push_back(c);
    const int M = static_cast<int>(cols.size());
    std::vector<std::vector<double>> a(M, std::vector<double>(2 * M, 0.0));  // [J'J | I] -> [I | inverse]
    for (int i = 0; i < M; ++i) {
        for (int j = 0; j < M; ++j)
            for (std::size_t q = 0; q < d.points.size(); ++q) a[i][j] += cols[i][q] * cols[j][q];
        a[i][M + i] = 1;
    }
    for (int i = 0; i < M; ++i) {
        const double p = a[i][i];
        for (double& v : a[i]) v /= p;
        for (int r = 0; r < M; ++r)
            if (r != i) {
                const double f = a[r][i];
                for (int j = 0; j < 2 * M; ++j) a[r][j] -= f * a[i][j];
            }
    }
    std::vector<double> s(M);
    for (int k = 0; k < M; ++k) s[k] = noise * std::sqrt(a[k][M + k]);
    return s;
}

FitExtras extras(int baseline, const char* scale) {
    FitExtras o;
    o.baseline = baseline;
    o.scale = fromWord<Scale>(scale);
    return o;
}

}  // namespace

TEST(FitOptions, BaselineFitRecoversTheTruthWithinTwoSigmaThePlainFitDoesNot) {
    // Offset of 7 % of the peak and a slope, white noise of 1 % of the peak.
    const double sigmaRaw = 4.0;
    std::mt19937 gen(20261213);
    std::normal_distribution<double> noise(0.0, sigmaRaw);
    std::vector<double> draws(512);
    for (double& v : draws) v = noise(gen);
    auto measured = [&](Nitroxide& n) {
        int i = 0;
        return n.measure([&](double t, double) { return 28.0 + 10.0 * t + draws[i++]; });
    };

    Nitroxide with;
    const double toScale = measured(with);
    with.offStart();
    const FitExtras o = extras(1, "lsq");
    with.fit(&o);
    const std::vector<double> s = sigmas(with, o, sigmaRaw * toScale);
    for (int k = 0; k < 4; ++k) EXPECT_LT(with.off(k), 2 * s[k]) << "parameter column " << kCols[k] << ", sigma " << s[k];

    Nitroxide plain;
    measured(plain);
    plain.offStart();
    plain.fit(nullptr);
    int outside = 0;
    for (int k = 0; k < 4; ++k) outside += plain.off(k) > 2 * s[k];
    EXPECT_GE(outside, 1);
    EXPECT_GT(plain.off(0), 5 * s[0]);  // the linewidth above all: widened to follow the baseline
}

TEST(FitOptions, UncertaintiesIncludeTheLinearTerms) {
    // The nitroxide on an offset and a slope with white noise, fitted with a
    // solved scale and straight baseline.  Without the scaling noise of the
    // measured spectrum's largest point the estimate's sigmas agree with the
    // linearised sigmas for the known noise, the linear terms among them.
    // With it, the fitted parameters keep their sigmas (the scale and the
    // baseline absorb a rescaled spectrum) and the linear terms, which are on
    // the noisy 400 scale, widen.  The truth lies within the intervals.
    const double sigmaRaw = 4.0;
    std::mt19937 gen(7);
    std::normal_distribution<double> noise(0.0, sigmaRaw);
    Nitroxide n;
    const double toScale = n.measure([&](double t, double) { return 28.0 + 10.0 * t + noise(gen); });
    n.offStart();
    const FitExtras o = extras(1, "lsq");
    n.fit(&o);
    const std::vector<double> s = sigmas(n, o, sigmaRaw * toScale);
    UncertaintyOptions unscaled;
    unscaled.propagateScaling = false;
    const Uncertainty u0 = estimateUncertainty(n.m, n.w->sim, unscaled, &o);
    const Uncertainty u = estimateUncertainty(n.m, n.w->sim, {}, &o);
    ASSERT_EQ(u.parameters.size(), 7u);
    EXPECT_EQ(u.M, 7);
    EXPECT_EQ(u.N, 512);
    // Stored units for the four fitted ones (g is reported as g: x 100).
    const double perUser[] = {1, 100, 100, 1, 1, 1, 1};
    const char* names[] = {"lw_pp", "g_x", "g_z", "A_z", "scale", "baseline.c0", "baseline.c1"};
    const double truth[] = {n.truth[1], n.truth[3] / 100.0 + 2.0, n.truth[5] / 100.0 + 2.0, n.truth[8], toScale,
                            28.0 * toScale, 10.0 * toScale};
    for (int k = 0; k < 7; ++k) {
        const ParamUncertainty &p = u.parameters[k], &p0 = u0.parameters[k];
        EXPECT_EQ(p.name, names[k]);
        ASSERT_TRUE(p.sigma && p0.sigma) << names[k];
        const double ratio = *p0.sigma * perUser[k] / s[k];
        EXPECT_GT(ratio, 0.75) << names[k];  // one noise realisation: the sandwich scatters
        EXPECT_LT(ratio, 1.33) << names[k];
        if (k < 4)
            EXPECT_NEAR(*p.sigma / *p0.sigma, 1.0, 0.05) << names[k];
        else
            EXPECT_GE(*p.sigma, *p0.sigma) << names[k];
        EXPECT_LT((*p.ci95)[0], truth[k]) << names[k];
        EXPECT_GT((*p.ci95)[1], truth[k]) << names[k];
        EXPECT_EQ(u.correlation[k].size(), 7u);
    }
    EXPECT_EQ(u.parameters[4].species, 0);
    EXPECT_NEAR(*u.correlation[5][5], 1.0, 1e-12);
}

TEST(FitOptions, UncertaintiesIgnoreWhatIsMasked) {
    // The same model and measured spectrum, once with a bump inside the mask:
    // the masked points have no row, so every sigma is the same to the bit.
    const FitExtras o = [] {
        FitExtras e = extras(0, "max");
        e.mask = {{3424.0, 3440.0}};
        return e;
    }();
    std::vector<Uncertainty> us;
    for (double bump : {0.0, 150.0}) {
        Nitroxide n;
        std::mt19937 gen(3);
        std::normal_distribution<double> noise(0.0, 3.0);
        n.measure([&](double, double B) { return 12.0 + noise(gen) + (B >= 3428 && B <= 3436 ? bump : 0.0); });
        us.push_back(estimateUncertainty(n.m, n.w->sim, {}, &o));
    }
    EXPECT_EQ(us[0].N, 512 - 52);
    ASSERT_EQ(us[0].parameters.size(), 5u);  // four fitted, baseline.c0
    for (std::size_t k = 0; k < 5; ++k) {
        ASSERT_TRUE(us[0].parameters[k].sigma);
        EXPECT_EQ(us[0].parameters[k].sigma, us[1].parameters[k].sigma) << us[0].parameters[k].name;
    }
}

TEST(FitOptions, UncertaintiesWithoutSpectrumOutsideTheMasks) {
    // Gaussian lines end at their cut-off: outside a mask over all of them
    // the simulation is exactly 0, so the scale and the fitted parameters
    // are undetermined (never NaN) and the baseline alone is estimated.
    Nitroxide n;
    n.m.ILSHAPE(1) = 0;
    std::mt19937 gen(5);
    std::normal_distribution<double> noise(0.0, 2.0);
    n.measure([&](double, double) { return 20.0 + noise(gen); });
    SIMDRV(n.m, 0, n.m.NPTS, n.m.NSPEC, n.w->sim);
    FitExtras o = extras(0, "lsq");
    o.mask = {{3320.0, 3450.0}};
    LinearWork lw;
    prepareLinear(n.m, o, lw);
    for (int q = 0; q < lw.n; ++q) ASSERT_EQ(n.m.YSIM_[lw.idx[q]], 0.0f) << "point " << lw.idx[q];
    const Uncertainty u = estimateUncertainty(n.m, n.w->sim, {}, &o);
    ASSERT_EQ(u.parameters.size(), 6u);  // four fitted, scale, baseline.c0
    for (std::size_t k = 0; k < 5; ++k) EXPECT_FALSE(u.parameters[k].sigma) << u.parameters[k].name;
    ASSERT_TRUE(u.parameters[5].sigma);
    EXPECT_TRUE(std::isfinite(*u.parameters[5].sigma));
    EXPECT_GT(*u.parameters[5].sigma, 0.0);
    bool named = false;
    for (const std::string& w : u.warnings) named |= w.starts_with("scale: ");
    EXPECT_TRUE(named);
}

TEST(FitOptions, MaskedNarrowLineDoesNotMoveTheFit) {
    // A narrow derivative line at 3432 G, larger than the nitroxide, no noise.
    auto sharp = [](double, double B) {
        const double d = (B - 3432.0) / 0.8;
        return -900.0 * d / ((1 + d * d) * (1 + d * d));
    };
    Nitroxide masked;
    masked.measure(sharp);
    masked.offStart();
    FitExtras o = extras(-1, "lsq");
    o.mask = {{3424.0, 3440.0}};
    masked.fit(&o);
    EXPECT_LT(masked.off(0), 0.003);   // lw_pp, G
    EXPECT_LT(masked.off(1), 0.003);   // g_x stored: 3e-5 in g
    EXPECT_LT(masked.off(2), 0.003);   // g_z stored
    EXPECT_LT(masked.off(3), 0.01);    // A_z, G

    Nitroxide unmasked;  // the same without the mask is pulled away
    unmasked.measure(sharp);
    unmasked.offStart();
    const FitExtras u = extras(-1, "lsq");
    unmasked.fit(&u);
    EXPECT_GT(unmasked.off(0), 0.005);
    EXPECT_GT(unmasked.off(3), 0.03);
}

TEST(FitOptions, RandomSearchFindsALineTwentyGaussAway) {
    const float shift = static_cast<float>(100.0 * 2.005 * 20.0 / 3385.0);  // stored g for 20 G
    FitExtras o;
    o.bounds = {{"1.lw_pp", {0.5, 8.0}}, {"1.g_x", {1.995, 2.025}}, {"1.g_z", {1.99, 2.02}}, {"1.n1.A_z", {25.0, 40.0}}};
    o.search = Search::Random;
    o.starts = 64;
    Nitroxide n;
    n.measure([](double, double) { return 0.0; });
    n.offStart();
    n.m.X(1, 4) -= shift;  // lower g: the lines 20 G up the field
    n.m.X(1, 6) -= shift;
    const Model start = n.m;
    const std::string con = n.fit(&o, 5);
    EXPECT_NE(con.find(" Global search: random, 64 points"), std::string::npos);
    EXPECT_LT(n.off(1), 0.01);
    EXPECT_LT(n.off(2), 0.01);
    EXPECT_LT(n.off(0), 0.02);
    EXPECT_LT(n.w->RERR[n.m.NRESTART + 1], 0.01f);

    Nitroxide plain;  // the plain simplex from there
    plain.m = start;
    plain.fit(nullptr, 5);
    EXPECT_GT(plain.w->RERR[plain.m.NRESTART + 1], 1.0f);

    // The Sobol' search: all 64 points, and it finds the lines too.
    Nitroxide grid;
    grid.m = start;
    o.search = Search::Grid;
    const std::string gcon = grid.fit(&o, 5);
    EXPECT_NE(gcon.find(" Global search: grid, 64 points"), std::string::npos);
    EXPECT_LT(grid.w->RERR[grid.m.NRESTART + 1], plain.w->RERR[plain.m.NRESTART + 1]);
}

TEST(FitOptions, LinearTermsSolvedExactlyOutsideTheMasks) {
    Nitroxide n;
    n.measure([](double, double) { return 0.0; });
    SIMDRV(n.m, 0, n.m.NPTS, n.m.NSPEC, n.w->sim);
    EXPECT_EQ(n.m.YSIM_, n.m.YEXP_);
    // y = 0.8 ysim + 5 + 3 t - 2 t^2, and nonsense inside the mask
    for (int i = 1; i <= n.m.NPTS; ++i) {
        const double t = (n.m.HFIELD(i) - n.m.HCENT) / (0.5 * n.m.HSWEEP);
        n.m.YEXP(i) = static_cast<float>(0.8 * n.m.YSIM(i) + 5 + 3 * t - 2 * t * t);
        if (n.m.HFIELD(i) >= 3320 && n.m.HFIELD(i) <= 3330) n.m.YEXP(i) = 1000;
    }
    FitExtras o = extras(2, "lsq");
    o.mask = {{3320.0, 3330.0}};
    LinearWork lw;
    prepareLinear(n.m, o, lw);
    EXPECT_EQ(lw.n, 512 - 33);  // both ends of the range are masked
    const LinearTerms t = solveLinear(n.m, lw);
    EXPECT_NEAR(t.scale, 0.8, 1e-6);
    EXPECT_NEAR(t.coef[0], 5, 1e-4);
    EXPECT_NEAR(t.coef[1], 3, 1e-4);
    EXPECT_NEAR(t.coef[2], -2, 1e-4);
    EXPECT_LT(t.error, 1e-8f);

    // Nothing linear and no mask: exactly the plain spectral error.
    prepareLinear(n.m, extras(-1, "max"), lw);
    EXPECT_EQ(solveLinear(n.m, lw).error, SPECERR(n.m, n.m.NPTS));
}

TEST(FitOptions, NoExtrasSetIsThePlainFitByteForByte) {
    Nitroxide a, b;
    a.offStart();
    b.offStart();
    a.m.MAXIT = b.m.MAXIT = 60;
    const FitExtras none;
    EXPECT_EQ(a.fit(nullptr), b.fit(&none));
    EXPECT_EQ(a.m.X_, b.m.X_);
}

TEST(FitOptions, BoundsAreNeverLeft) {
    // Tight bounds that exclude the truth: the fit ends on them, never beyond.
    FitExtras o;
    o.bounds = {{"1.lw_pp", {3.3, 3.6}}, {"1.n1.A_z", {30.0, 33.0}}};
    Nitroxide n;
    n.offStart();
    n.fit(&o);
    EXPECT_GE(n.m.X(1, 2), 3.3f);
    EXPECT_LE(n.m.X(1, 2), 3.6f);
    EXPECT_GE(n.m.X(1, 9), 30.0f);
    EXPECT_LE(n.m.X(1, 9), 33.0f);
    EXPECT_NEAR(n.m.X(1, 9), 33.0f, 0.05);  // pressed against the bound nearest the truth
}

TEST(FitOptions, ReaderTakesEveryKey) {
    const FitExtras o = parseFitOptions(
        "baseline = 2\nscale = \"lsq\"\nmask = [[3440, 3450.5], [3300.0, 3310]]\nsearch = \"grid\"\nstarts = 27\nmethod = \"lm\"\n"
        "[bounds]\n\"1.lw_pp\" = [0.5, 10]\n\"1.g_x\" = [2.0, 2.03]\n\"2.n1.A_z\" = [20, inf]\n",
        "o.toml");
    EXPECT_EQ(o.baseline, 2);
    EXPECT_EQ(o.scale, Scale::Lsq);
    ASSERT_EQ(o.mask.size(), 2u);
    EXPECT_EQ(o.mask[0][1], 3450.5);
    EXPECT_EQ(o.search, Search::Grid);
    EXPECT_EQ(o.starts, 27);
    EXPECT_EQ(o.method, "lm");
    ASSERT_EQ(o.bounds.size(), 3u);
    EXPECT_EQ(o.bounds.at("1.g_x")[1], 2.03);
    EXPECT_TRUE(std::isinf(o.bounds.at("2.n1.A_z")[1]));
    EXPECT_FALSE(parseFitOptions("", "empty.toml").any());
}

TEST(FitOptions, ReaderTakesAnyCharacterInComments) {
    const char* texts[] = {
        "# \xc3\x85ngstr\xc3\xb6m, \xc2\xb5s, \xe2\x80\x94\nbaseline = 1\n",  // a comment line
        "baseline = 1 # \xc2\xb0" "C\n",                                                 // after a value
        "[bounds]\n\"1.lw_pp\" = [1, 2] # \xc2\xb5\n",                                  // after a quoted key's line
        "scale = 'lsq' # \xc2\xb5\n",                                                     // after a literal string
        "# \xff\xfe broken bytes\nbaseline = 1\n",                                       // not even UTF-8
    };
    for (const char* t : texts) EXPECT_TRUE(parseFitOptions(t, "o.toml").any()) << t;
}

TEST(FitOptions, ReaderSkipsAByteOrderMarkAtTheStartOnly) {
    EXPECT_EQ(parseFitOptions("\xEF\xBB\xBF" "baseline = 1\n", "o.toml").baseline, 1);
    EXPECT_FALSE(parseFitOptions("\xEF\xBB\xBF", "o.toml").any());  // nothing else
    try {
        parseFitOptions("\xEF\xBB\xBF" "baseline = 1\n\xEF\xBB\xBF" "scale = \"lsq\"\n", "o.toml");
        ADD_FAILURE() << "a second mark accepted";
    } catch (const TextError& e) {
        EXPECT_NE(std::string(e.what()).find("line 2, column 1: a character outside ASCII"), std::string::npos)
            << e.what();
    }
}

TEST(FitOptions, ReaderErrorsNameTheKey) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"baselin = 1\n", "o.toml: line 1: key 'baselin': unknown key"},                       // misspelt key
        {"scale = \"lsq\"\nbaseline = 4\n", "line 2: key 'baseline': expected a whole number from 0 to 3"},  // order too high
        {"baseline = 1.5\n", "key 'baseline': expected a whole number"},                       // not whole
        {"scale = \"mean\"\n", "key 'scale': expected one of \"max\", \"lsq\""},               // unknown scale
        {"search = \"genetic\"\n", "key 'search': expected one of"},                           // unknown search
        {"method = \"newton\"\n", "key 'method': expected one of \"simplex\", \"lm\""},       // unknown method
        {"search = \"random\"\nstarts = 0\n", "key 'starts': expected a whole number from 1"},  // no starts
        {"starts = 8\n", "key 'starts': given without search"},                                // starts alone
        {"mask = [3400, 3410]\n", "key 'mask': expected field ranges"},                         // not nested
        {"mask = [[3410, 3400]]\n", "key 'mask': a field range needs two finite values lo < hi"},  // reversed
        {"[bounds]\n\"1.lw\" = [1, 2]\n", "line 2: key 'bounds.1.lw': not a parameter key"},    // bad name
        {"[bounds]\n\"8.g_x\" = [1, 2]\n", "key 'bounds.8.g_x': not a parameter key"},         // no species 8
        {"[bounds]\n\"1.n6.A_z\" = [1, 2]\n", "key 'bounds.1.n6.A_z': not a parameter key"},   // no nucleus 6
        {"[bounds]\n\"1.n1.g_x\" = [1, 2]\n", "key 'bounds.1.n1.g_x': not a parameter key"},   // species name on a nucleus
        {"[bounds]\n\"1.lw_pp\" = [2, 1]\n", "key 'bounds.1.lw_pp': expected lo < hi"},         // reversed bounds
        {"[bounds]\n\"1.lw_pp\" = 2\n", "key 'bounds.1.lw_pp': expected [lo, hi]"},            // one number
        {"bounds = 3\n", "key 'bounds': expected a table"},                                    // not a table
        {"baseline = [\n", "o.toml: line 1, column"},                                          // bad TOML
        {"baseline = 1\xc2\xb5\n", "line 1, column 13: a character outside ASCII"},              // a unit after a value
        {"# \xc2\xb5\nmask = [[3400, 3410]\xce\xa3]\n", "line 2, column 21: a character outside ASCII"},  // Greek, after a comment
        {"scale = \"lsq\xc3\xa9\"\n", "line 1, column 13: a character outside ASCII"},             // inside a string
        {"\"1.lw_pp # \xc3\xa9\" = 1\n", "line 1, column 12: a character outside ASCII"},          // '#' inside a quoted key
        {"a = \"\"\"x\\\n\xc2\xb5\"\"\"\n", "line 2, column 1: a character outside ASCII"},        // multi-line string
        {"scale = '\xe2\x80\x83'\n", "line 1, column 10: a character outside ASCII"},             // em space in a literal string
    };
    for (const Case& c : cases) {
        try {
            parseFitOptions(c.text, "o.toml");
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const TextError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("*ERR* ", 0), 0u) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(FitOptions, ScaleAndSearchWordsTurnIntoTheirValuesAndBackAndNoOtherWordDoes) {
    // The words are those of the files, the reports and the front ends.
    struct Case {
        const char* word;
        bool scale;  // a scale word, else a search word
        int value;   // the enum's value
    };
    const Case words[] = {
        {"max", true, static_cast<int>(Scale::Max)},         // the parameter file's own scale
        {"lsq", true, static_cast<int>(Scale::Lsq)},         // the solved amplitude
        {"none", false, static_cast<int>(Search::None)},     // no search
        {"grid", false, static_cast<int>(Search::Grid)},     // Sobol' or regular points
        {"random", false, static_cast<int>(Search::Random)},  // Latin hypercube
    };
    for (const Case& c : words) {
        if (c.scale) {
            const Scale v = fromWord<Scale>(c.word);
            EXPECT_EQ(static_cast<int>(v), c.value) << c.word;
            EXPECT_EQ(toWord(v), c.word);
        } else {
            const Search v = fromWord<Search>(c.word);
            EXPECT_EQ(static_cast<int>(v), c.value) << c.word;
            EXPECT_EQ(toWord(v), c.word);
        }
    }
    struct Bad {
        const char* word;
        bool scale;
        const char* message;
    };
    const Bad bad[] = {
        {"auto", true, "scale must be \"max\" or \"lsq\", not \"auto\""},                // unknown
        {"LSQ", true, "scale must be \"max\" or \"lsq\", not \"LSQ\""},                  // words are exact
        {"", true, "scale must be \"max\" or \"lsq\", not \"\""},                        // empty
        {"none", true, "scale must be \"max\" or \"lsq\", not \"none\""},                // a search word
        {"everywhere", false, "search must be \"none\", \"grid\" or \"random\", not \"everywhere\""},  // unknown
        {"grid ", false, "search must be \"none\", \"grid\" or \"random\", not \"grid \""},  // trailing space
        {"max", false, "search must be \"none\", \"grid\" or \"random\", not \"max\""},      // a scale word
    };
    for (const Bad& b : bad) {
        try {
            if (b.scale) fromWord<Scale>(b.word);
            else fromWord<Search>(b.word);
            ADD_FAILURE() << "accepted: '" << b.word << "'";
        } catch (const powderfit::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), b.message);
        }
    }
}

// The small solver against solutions known by construction: A = F'F and
// b = A x for columns F and a chosen x, at every size up to the joint fit's
// (scale, cubic baseline, background).  A column that repeats an earlier one
// cannot be told from it: it gets 0 and the earlier one carries both.
TEST(FitOptions, SmallSolverFindsKnownSolutionsAndZeroesATermTheDataCannotTell) {
    constexpr std::size_t N = MAXBASE + 3;
    struct Case {
        int p;          // unknowns
        int repeatOf;   // the last column repeats this one (-1: all distinct)
        const char* why;
    };
    const Case cases[] = {
        {1, -1, "a scale alone"},
        {3, -1, "scale and a straight baseline"},
        {5, -1, "scale and a cubic baseline: the parameter file's largest"},
        {6, -1, "and a background: the joint fit's largest"},
        {6, 2, "a background the same as the baseline's slope"},
        {4, 0, "a baseline power equal to the scale's column"},
    };
    const double xTrue[N] = {1.7, -0.3, 2.5, 0.8, -1.1, 0.45};
    for (const Case& c : cases) {
        const int n = 40;
        std::vector<std::array<double, N>> F(n);
        for (int i = 0; i < n; ++i) {
            const double t = -1.0 + 2.0 * i / (n - 1);
            F[i] = {std::exp(-8.0 * t * t), 1.0, t, t * t, t * t * t, std::sin(3.0 * t) + 0.2};
            if (c.repeatOf >= 0) F[i][c.p - 1] = F[i][c.repeatOf];
        }
        std::array<std::array<double, N>, N> A{};
        std::array<double, N> b{}, x{};
        for (int i = 0; i < n; ++i)
            for (int u = 0; u < c.p; ++u) {
                for (int v = 0; v < c.p; ++v) A[u][v] += F[i][u] * F[i][v], b[u] += F[i][u] * F[i][v] * xTrue[v];
            }
        solveSmall(A, b, c.p, x);
        for (int j = 0; j < c.p; ++j) {
            double want = xTrue[j];
            if (c.repeatOf >= 0 && j == c.p - 1) want = 0;
            if (c.repeatOf >= 0 && j == c.repeatOf) want = xTrue[j] + xTrue[c.p - 1];
            EXPECT_NEAR(x[j], want, 1e-8 * (1.0 + std::fabs(want))) << c.why << ": unknown " << j;
        }
    }
}

TEST(FitOptions, ChecksAgainstTheModelNameTheParameters) {
    Nitroxide n;
    struct Case {
        FitExtras o;
        const char* message;
    };
    FitExtras unfitted, open, allMasked, thinWidth, huge, hugeG;
    unfitted.bounds = {{"1.g_y", {1.9, 2.1}}};
    huge.bounds = {{"1.lw_pp", {-1e308, 1e308}}};
    hugeG.bounds = {{"1.g_x", {2.0, 1e37}}};
    open.search = Search::Random;
    open.bounds = {{"1.lw_pp", {1.0, 5.0}}, {"1.g_x", {2.0, 2.01}}};
    allMasked.mask = {{3000.0, 4000.0}};
    thinWidth.bounds = {{"1.lw_pp", {-1.0, 0.0005}}};
    const Case cases[] = {
        {unfitted, "'1.g_y' is not a fitted parameter"},                             // not flagged
        {open, "search needs both bounds of every fitted parameter; without them: 1.g_z, 1.n1.A_z"},  // names the open ones
        {allMasked, "the masks leave 0 points"},                                     // nothing to compare
        {thinWidth, "'1.lw_pp' must allow a linewidth above 0.001 G"},               // no room above the floor
        {huge, "'1.lw_pp' has a bound beyond the values a parameter can hold"},      // hi - lo overflows
        {hugeG, "'1.g_x' has a bound beyond the values a parameter can hold"},       // finite as g, not as stored (g - 2) * 100
    };
    for (const Case& c : cases) EXPECT_NE(checkExtras(n.m, c.o).find(c.message), std::string::npos) << checkExtras(n.m, c.o);
    EXPECT_EQ(checkExtras(n.m, extras(1, "lsq")), "");
}

TEST(FitOptions, ProgramRunWithOptionsFile) {
    const std::string ex = POWDERFIT_EXAMPLES;
    pft::TempDir dir;
    for (const char* f : {"nitroxide_baseline.par", "nitroxide_baseline.txt", "nitroxide_baseline.toml"})
        std::filesystem::copy_file(ex + "/" + f, dir.path(f));
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path(""));
    auto run = [&](const std::string& toml, const std::string& results) {
        RunOptions ro;
        ro.fitOptions = toml;
        ro.results = results;
        ro.uncertainties = !results.empty();
        std::istringstream in;
        StringOut con;
        const int st = runProgram({"nitroxide_baseline.par"}, in, con, pft::fixedClock(3), ro);
        return std::make_pair(st, con.str());
    };
    const auto bad = run(dir.file("bad.toml", "scale = \"lsq\"\nmask = [[1, 2]]\nbaseline = 7\n"), "");
    const auto unfitted = run(dir.file("g_y.toml", "[bounds]\n\"1.g_y\" = [1.9, 2.1]\n"), "");
    const auto good = run("nitroxide_baseline.toml", "r.json");
    const std::string prt = pft::TempDir::read(dir.path("nitroxide_baseline_prt.txt"));
    const std::string sim = pft::TempDir::read(dir.path("nitroxide_baseline_sim.txt"));
    const std::string json = pft::TempDir::read(dir.path("r.json"));
    std::filesystem::current_path(cwd);

    EXPECT_EQ(bad.first, EXIT_TEXTERROR);
    EXPECT_NE(bad.second.find("*ERR* " + dir.path("bad.toml").string() + ": line 3: key 'baseline': expected a whole number from 0 to 3"),
              std::string::npos)
        << bad.second;
    EXPECT_EQ(bad.second.find("Opening exp file"), std::string::npos);  // refused before any work
    EXPECT_EQ(unfitted.first, EXIT_TEXTERROR);
    EXPECT_NE(unfitted.second.find("'1.g_y' is not a fitted parameter"), std::string::npos) << unfitted.second;

    ASSERT_EQ(good.first, EXIT_NORMAL) << good.second;
    EXPECT_NE(good.second.find(" Fit options :\n\n     Baseline order               = 1\n"), std::string::npos);
    EXPECT_NE(prt.find(" Scale factor           = "), std::string::npos);
    EXPECT_NE(prt.find(" Baseline c0 + c1 t + ... with t = (B - 3385.000 G) / 80.000 G"), std::string::npos);
    EXPECT_NE(prt.find("\r\n     c1 = "), std::string::npos);
    EXPECT_NE(json.find("\"options\": {\n      \"baseline\": 1,\n      \"scale\": \"lsq\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"coefficients\": ["), std::string::npos);
    // The linear terms with their uncertainties, in the table and the file.
    for (const char* name : {"scale", "baseline.c0", "baseline.c1"}) {
        const auto row = good.second.find("\n   " + std::string(name) + " ");
        ASSERT_NE(row, std::string::npos) << name << "\n" << good.second;
        EXPECT_NE(good.second.substr(row, good.second.find('\n', row + 1) - row).find(" .. "), std::string::npos);
        EXPECT_NE(json.find("\"name\": \"" + std::string(name) + "\",\n        \"value\": "), std::string::npos) << json;
    }
    EXPECT_EQ(good.second.find("not estimated"), std::string::npos);
    EXPECT_NE(json.find("\"linear_parameters\": ["), std::string::npos);
    EXPECT_EQ(json.find("\"stderr\": null"), std::string::npos);
    // The measured column without its baseline: near zero far from the lines,
    // where the loaded spectrum sits on the offset.
    std::istringstream rows(sim);
    std::string row;
    std::getline(rows, row);
    EXPECT_LT(std::fabs(std::stod(row.substr(10, 8))), 5.0) << row;
    // The final error of the console is the fit's.
    const auto at = good.second.find("Final spectral error = ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_LT(std::stod(good.second.substr(at + 23, 20)), 20.0);
}

TEST(FitOptions, LibraryFitWithExtras) {
    pft::TempDir dir;
    powderfit::Model model = pft::workedExample();
    powderfit::FitOptions fo = pft::workedExampleOptions();
    fo.bounds["1.g_x"] = {2.0, 2.0076};  // below the truth 2.0078
    double lowestG = 3;
    fo.progress = [&](const powderfit::FitProgressInfo& p) { lowestG = std::min(lowestG, (*p.best)[1]); };
    const powderfit::FitResult r = model.fit(fo);
    ASSERT_TRUE(r.hasExtras);
    ASSERT_EQ(r.baseline.size(), 2u);
    EXPECT_NEAR(r.scale, 0.94, 0.02);
    EXPECT_NEAR(r.baseline[0], 26.6, 0.5);
    EXPECT_LE(model.get("g_x", 1), 2.0076 + 1e-6);  // held by its bound
    EXPECT_GE(lowestG, 2.0);                         // progress reports g as g, inside the bounds
    ASSERT_TRUE(r.hasUncertainties);
    ASSERT_EQ(r.linear.size(), 3u);  // scale, c0, c1
    for (const powderfit::LinearParam& p : r.linear) {
        ASSERT_TRUE(p.sigma) << p.name;
        EXPECT_NEAR(p.ci95hi - p.value, 1.96 * *p.sigma, 1e-9 * std::fabs(p.value) + 1e-12) << p.name;
    }
    EXPECT_EQ(r.linear[1].value, r.baseline[0]);
    EXPECT_EQ(r.correlation.size(), r.parameters.size() + 3);
    bool boundNamed = false;  // g_x sits on its bound, inside its own interval
    for (const std::string& w : r.warnings) boundNamed |= w.starts_with("species 1 g_x: the 95 % interval reaches past the bound 2.0076");
    EXPECT_TRUE(boundNamed);
    model.simulate();
    EXPECT_FLOAT_EQ(static_cast<float>(model.spectralError(fo)), static_cast<float>(r.finalError));
    const std::string json = powderfit::resultsJson(model, &r, r.finalError);
    EXPECT_NE(json.find("\"1.g_x\": [\n          2.0,\n          2.0076\n        ]"), std::string::npos) << json;

    powderfit::FitOptions bad;
    bad.bounds["1.n2.A_z"] = {1, 2};
    EXPECT_THROW(model.checkFitOptions(bad), powderfit::ValueError);
    EXPECT_THROW(model.fit(bad), powderfit::ValueError);
}
