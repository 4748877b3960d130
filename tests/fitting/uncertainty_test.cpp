#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

#include "fitting/fitopts.hpp"
#include "fitting/fittest.hpp"
#include "fitting/uncertainty.hpp"
#include "testutil.hpp"

using namespace pf;

namespace {

class NullOut : public Out {
protected:
    void emit(std::string_view, bool) override {}
};

// A nitroxide-like species with anisotropic linewidth on a short grid and
// sweep: cheap enough for a hundred fits.
Model nitroxide() {
    Model m = pft::oneSpeciesModel();
    m.HSWEEP = 100.0f;
    m.NPTS = 200;
    m.ITHETA(1) = 1;
    m.X(1, 2) = 3.2f;
    m.X(1, 3) = 2.4f;
    m.X(1, 4) = gToStored(2.0078f);
    m.X(1, 6) = gToStored(2.0024f);
    pft::setNucleus(m, 1, 1, 1.0f, 6.3f, 0.0f, 34.0f, 0.0f);
    m.ILOAD = m.IOPT = 1;
    m.MAXIT = 300;
    m.NRESTART = 0;
    m.FTOL = 1.0e-5f;
    return m;
}

// YEXP = the model's spectrum plus Gaussian noise of sd `noise` (on the 400
// scale of the clean spectrum), scaled to 400 the way the loader does.
void noisyMeasured(Model& m, SimWork& w, double noise, std::uint32_t seed) {
    SIMDRV(m, 0, m.NPTS, m.NSPEC, w);
    std::mt19937 gen(seed);
    std::normal_distribution<double> n(0.0, noise);
    float ymax = 0;
    for (int i = 1; i <= m.NPTS; ++i) {
        m.YEXP(i) = static_cast<float>(m.YSIM(i) + n(gen));
        ymax = std::max(ymax, std::fabs(m.YEXP(i)));
    }
    const float scale = static_cast<float>(400.0 / ymax);
    for (int i = 1; i <= m.NPTS; ++i) m.YEXP(i) = static_cast<float>(static_cast<double>(scale) * m.YEXP(i));
}

// Value of column c of species 1 in the user's units.
double userValue(Model& m, int c) { return c >= 4 && c <= 6 ? storedToG(m.X(1, c)) : m.X(1, c); }

void setUserValue(Model& m, int c, double v) {
    m.X(1, c) = c >= 4 && c <= 6 ? gToStored(static_cast<float>(v)) : static_cast<float>(v);
}

const ParamUncertainty* find(const Uncertainty& u, int species, int column) {
    for (const ParamUncertainty& p : u.parameters)
        if (p.species == species && p.column == column) return &p;
    return nullptr;
}

bool mentions(const Uncertainty& u, const std::string& what) {
    for (const std::string& s : u.warnings)
        if (s.find(what) != std::string::npos) return true;
    return false;
}

}  // namespace

// A hundred noise realisations of a known spectrum, each fitted by the fit
// driver and moved onto the least-squares minimum by the reported Gauss-Newton
// step: the reported sigma must match the scatter of the fitted values, and
// the 95 % intervals must hold the truth about 95 % of the time.
TEST(Uncertainty, CalibratedAgainstNoiseRealisations) {
    constexpr int kRuns = 100;
    constexpr int P = 6;
    const int cols[P] = {2, 3, 4, 6, nucCol(1, 1), nucCol(1, 3)};
    pft::TempDir dir;
    auto w = std::make_unique<FitWork>();
    w->sim.threads = 1;
    Model truth = nitroxide();
    double sum[P] = {}, sumSq[P] = {}, sigmaSum[P] = {}, plainSum[P] = {};
    int covered[P] = {}, coveredAll = 0;
    NullOut con;
    UncertaintyOptions plain;
    plain.propagateScaling = false;
    for (int run = 0; run < kRuns; ++run) {
        Model m = truth;
        m.PRTFILE = blankName(dir.path("fit.prt").string());
        noisyMeasured(m, w->sim, 8.0, 1000u + run);
        for (int c : cols) m.IFIT(1, c) = 1;
        FITDRV(m, *w, con, pft::fixedClock(run + 1));
        for (const ParamUncertainty& p : estimateUncertainty(m, w->sim).parameters)
            setUserValue(m, p.column, p.value + p.toMinimum.value());
        const Uncertainty u = estimateUncertainty(m, w->sim);
        const Uncertainty u0 = estimateUncertainty(m, w->sim, plain);
        ASSERT_EQ(u.M, P);
        for (int j = 0; j < P; ++j) {
            const ParamUncertainty& p = u.parameters[j];
            ASSERT_TRUE(p.sigma && p.ci95) << parameterLabel(p);
            const double t = userValue(truth, p.column), d = p.value - t;
            sum[j] += d;
            sumSq[j] += d * d;
            sigmaSum[j] += *p.sigma;
            plainSum[j] += u0.parameters[j].sigma.value();
            if ((*p.ci95)[0] <= t && t <= (*p.ci95)[1]) ++covered[j], ++coveredAll;
        }
    }
    for (int j = 0; j < P; ++j) {
        const double mean = sum[j] / kRuns;
        const double scatter = std::sqrt((sumSq[j] - kRuns * mean * mean) / (kRuns - 1));
        const double ratio = sigmaSum[j] / kRuns / scatter;
        EXPECT_GE(ratio, 0.7) << "column " << cols[j];
        EXPECT_LE(ratio, 1.4) << "column " << cols[j];
        EXPECT_GE(covered[j], 88) << "column " << cols[j];
    }
    // With six parameters of a hundred fits each, 100 of 100 happens for a
    // calibrated interval now and then; all six together must stay below 99 %.
    EXPECT_LE(coveredAll, 99 * P);
    // The scaling of the measured spectrum by its own largest point is the
    // larger part of the perpendicular width's uncertainty: without it the
    // intervals are clearly too narrow.
    const double mean = sum[1] / kRuns;
    const double scatter = std::sqrt((sumSq[1] - kRuns * mean * mean) / (kRuns - 1));
    EXPECT_GT(sigmaSum[1], 1.2 * plainSum[1]);
    EXPECT_LT(plainSum[1] / kRuns, 0.9 * scatter);
}

// The same for fits with extras: the spectrum on an offset and a slope, a
// masked range, the scale and a straight baseline solved.  The fitted
// parameters and the linear terms (whose truth is the clean measured
// spectrum's, scaled to 400 by its own largest point) are both calibrated.
TEST(Uncertainty, CalibratedWithBaselineScaleAndMask) {
    constexpr int kRuns = 100;
    constexpr int P = 4, L = 3;
    const int cols[P] = {2, 4, 6, nucCol(1, 3)};
    const char* names[P + L] = {"lw_pp", "g_x", "g_z", "A_z", "scale", "baseline.c0", "baseline.c1"};
    pft::TempDir dir;
    auto w = std::make_unique<FitWork>();
    w->sim.threads = 1;
    Model truth = nitroxide();
    FitExtras o;
    o.baseline = 1;
    o.scale = pf::Scale::Lsq;
    o.mask = {{3340.0, 3346.0}};
    w->extras = &o;
    // The clean measured spectrum: offset 30 and slope 12 (t from -1 to 1) on the 400 scale.
    Model clean = truth;
    SIMDRV(clean, 0, clean.NPTS, clean.NSPEC, w->sim);
    std::vector<double> base(clean.NPTS);
    double top = 0;
    for (int i = 1; i <= clean.NPTS; ++i) {
        base[i - 1] = 30.0 + 12.0 * (clean.HFIELD(i) - clean.HCENT) / (0.5 * clean.HSWEEP);
        top = std::max(top, std::fabs(clean.YSIM(i) + base[i - 1]));
    }
    const double a = 400.0 / top;
    double value[P + L];
    for (int j = 0; j < P; ++j) value[j] = userValue(truth, cols[j]);
    value[4] = a, value[5] = 30.0 * a, value[6] = 12.0 * a;
    double sum[P + L] = {}, sumSq[P + L] = {}, sigmaSum[P + L] = {};
    int covered[P + L] = {};
    NullOut con;
    for (int run = 0; run < kRuns; ++run) {
        Model m = truth;
        m.PRTFILE = blankName(dir.path("fit.prt").string());
        SIMDRV(m, 0, m.NPTS, m.NSPEC, w->sim);
        std::mt19937 gen(5000u + run);
        std::normal_distribution<double> noise(0.0, 8.0);
        float ymax = 0;
        for (int i = 1; i <= m.NPTS; ++i) {
            m.YEXP(i) = static_cast<float>(m.YSIM(i) + base[i - 1] + noise(gen));
            ymax = std::max(ymax, std::fabs(m.YEXP(i)));
        }
        for (int i = 1; i <= m.NPTS; ++i) m.YEXP(i) = static_cast<float>(400.0 / ymax * m.YEXP(i));
        for (int c : cols) m.IFIT(1, c) = 1;
        FITDRV(m, *w, con, pft::fixedClock(run + 1));
        for (const ParamUncertainty& p : estimateUncertainty(m, w->sim, {}, &o).parameters)
            if (p.column > 0) setUserValue(m, p.column, p.value + p.toMinimum.value());
        const Uncertainty u = estimateUncertainty(m, w->sim, {}, &o);
        ASSERT_EQ(u.M, P + L);
        for (int j = 0; j < P + L; ++j) {
            const ParamUncertainty& p = u.parameters[j];
            ASSERT_EQ(p.name, names[j]);
            ASSERT_TRUE(p.sigma && p.ci95) << parameterLabel(p);
            const double d = p.value - value[j];
            sum[j] += d;
            sumSq[j] += d * d;
            sigmaSum[j] += *p.sigma;
            if ((*p.ci95)[0] <= value[j] && value[j] <= (*p.ci95)[1]) ++covered[j];
        }
    }
    for (int j = 0; j < P + L; ++j) {
        const double mean = sum[j] / kRuns;
        const double scatter = std::sqrt((sumSq[j] - kRuns * mean * mean) / (kRuns - 1));
        const double ratio = sigmaSum[j] / kRuns / scatter;
        EXPECT_GE(ratio, 0.7) << names[j];
        EXPECT_LE(ratio, 1.4) << names[j];
        EXPECT_GE(covered[j], 88) << names[j];
    }
}

// Parameters the data cannot determine get no number: one species' intensity
// (removed by the scaling to 400), two intensities of which only the ratio
// matters, a perpendicular width of 0, which the model reads as isotropic.
TEST(Uncertainty, UndeterminedParameters) {
    struct Case {
        bool twoSpecies;
        std::vector<std::pair<int, int>> flags;      // (species, column) fitted
        std::vector<std::pair<int, int>> undetermined;
        float az;  // A_z of the nitrogen
        const char* warning;
    };
    const int A_z = nucCol(1, 3);
    const Case cases[] = {
        {false, {{1, 1}, {1, 2}, {1, A_z}}, {{1, 1}}, 34.0f, "species 1 intensity: the spectrum does not change"},  // scaled away
        {true, {{1, 1}, {2, 1}, {1, 2}}, {{1, 1}, {2, 1}}, 34.0f, "species 2 intensity: the data determine it only in combination"},  // ratio only
        {false, {{1, 3}, {1, 2}}, {{1, 3}}, 34.0f, "species 1 lw_perp = 0, where the model gives it a special meaning"},  // 0 = isotropic
        {false, {{1, 2}, {1, A_z}}, {{1, A_z}}, 3.0e7f, "species 1 nucleus 1 A_z = 3e+07 is too large for a step of 0.16"},  // x +- h == x
    };
    auto w = std::make_unique<SimWork>();
    for (const Case& c : cases) {
        Model m = nitroxide();
        m.X(1, 3) = 0;
        m.X(1, A_z) = c.az;  // far beyond the sweep: only the m = 0 line is left
        if (c.twoSpecies) {  // a second, narrow line without nuclei
            m.NSPEC = 2;
            m.ITHETA(2) = 1;
            m.ILSHAPE(2) = 1;
            m.X(2, 1) = 0.05f;
            m.X(2, 2) = 1.0f;
            m.X(2, 4) = gToStored(2.0040f);
            m.X(2, 5) = gToStored(0.0f);
            m.X(2, 6) = gToStored(2.0040f);
        }
        noisyMeasured(m, *w, 4.0, 7);
        for (auto [s, col] : c.flags) m.IFIT(s, col) = 1;
        const Uncertainty u = estimateUncertainty(m, *w);
        ASSERT_EQ(u.M, static_cast<int>(c.flags.size()));
        for (int j = 0; j < u.M; ++j) {
            const ParamUncertainty& p = u.parameters[j];
            const bool undet = std::count(c.undetermined.begin(), c.undetermined.end(), std::pair{p.species, p.column});
            EXPECT_EQ(!p.sigma, undet) << parameterLabel(p);
            EXPECT_EQ(!p.ci95, undet) << parameterLabel(p);
            for (int k = 0; k < u.M; ++k) EXPECT_EQ(!u.correlation[j][k], undet || !u.parameters[k].sigma);
        }
        EXPECT_TRUE(mentions(u, c.warning)) << c.warning << "\n" << ::testing::PrintToString(u.warnings);
        for (const ParamUncertainty& p : u.parameters)
            if (p.sigma) {
                EXPECT_TRUE(std::isfinite(*p.sigma)) << parameterLabel(p);
            }
    }
}

// A perpendicular coupling well below the linewidth: its splitting looks like
// broadening and like a shift of g_x, so it correlates with both.
TEST(Uncertainty, NamesStronglyCorrelatedParameters) {
    Model m = nitroxide();
    m.X(1, nucCol(1, 1)) = 1.0f;
    auto w = std::make_unique<SimWork>();
    noisyMeasured(m, *w, 4.0, 11);
    for (int c : {2, 3, 4, 6, nucCol(1, 1), nucCol(1, 3)}) m.IFIT(1, c) = 1;
    const Uncertainty u = estimateUncertainty(m, *w);
    const auto& r = u.correlation;
    EXPECT_LT(r[1][4].value(), -0.8);  // lw_perp, A_x
    EXPECT_GT(r[2][4].value(), 0.8);   // g_x, A_x
    EXPECT_TRUE(mentions(u, "species 1 lw_perp and species 1 nucleus 1 A_x are strongly correlated (-0.8"));
    EXPECT_TRUE(mentions(u, "species 1 g_x and species 1 nucleus 1 A_x are strongly correlated (+0.8"));
    int named = 0, above = 0;
    for (const std::string& s : u.warnings) named += s.find("correlated") != std::string::npos;
    for (int a = 0; a < u.M; ++a) {
        EXPECT_DOUBLE_EQ(r[a][a].value(), 1.0);
        for (int b = a + 1; b < u.M; ++b) {
            EXPECT_DOUBLE_EQ(r[a][b].value(), r[b][a].value());
            above += std::fabs(*r[a][b]) > 0.8;
        }
    }
    EXPECT_EQ(named, above);
    EXPECT_EQ(named, 2);
}

// The step simulations leave X bit for bit as it was, YSIM as the best point's
// spectrum, and the evaluation count alone.
TEST(Uncertainty, LeavesTheModelAsItWas) {
    Model m = nitroxide();
    auto w = std::make_unique<SimWork>();
    noisyMeasured(m, *w, 4.0, 3);
    m.X(1, 2) = 3.1f;  // not the point the spectrum was made at
    for (int c : {1, 2, 3, 4, 6, nucCol(1, 1), nucCol(1, 3), nucCol(1, 4)}) m.IFIT(1, c) = 1;
    m.NCALC = 17;
    const Model before = m;
    estimateUncertainty(m, *w);
    EXPECT_EQ(m.X_, before.X_);
    EXPECT_EQ(m.NCALC, 17);
    Model fresh = before;
    SIMDRV(fresh, 0, fresh.NPTS, fresh.NSPEC, *w);
    EXPECT_EQ(m.YSIM_, fresh.YSIM_);
    EXPECT_EQ(m.YSPEC_, fresh.YSPEC_);
}

// Derivatives right in the user's units: on a noise-free spectrum, a model set
// off the truth in one parameter is sent back to the truth by the reported
// Gauss-Newton step, and no derivative is reported unstable.
TEST(Uncertainty, DerivativesLeadBackToTheTruth) {
    struct Case {
        int column;
        double offset;  // user units
    };
    const Case cases[] = {
        {2, 0.05},             // peak-to-peak width, gauss
        {3, -0.04},            // perpendicular width
        {4, 0.00004},          // g_x as g (stored x 100)
        {6, -0.00003},         // g_z
        {nucCol(1, 1), 0.1},   // A_x, gauss
        {nucCol(1, 3), -0.08}, // A_z
    };
    auto w = std::make_unique<SimWork>();
    for (const Case& c : cases) {
        Model m = nitroxide();
        noisyMeasured(m, *w, 0.0, 1);
        for (int col : {2, 3, 4, 6, nucCol(1, 1), nucCol(1, 3)}) m.IFIT(1, col) = 1;
        const double t = userValue(m, c.column);
        setUserValue(m, c.column, t + c.offset);
        const Uncertainty u = estimateUncertainty(m, *w);
        const ParamUncertainty* p = find(u, 1, c.column);
        ASSERT_TRUE(p && p->toMinimum);
        EXPECT_NEAR(p->value + *p->toMinimum, t, 0.03 * std::fabs(c.offset)) << parameterLabel(*p);
        EXPECT_FALSE(mentions(u, "unstable")) << parameterLabel(*p);
    }
}

// The noise estimate of a finely sampled spectrum matches the noise added,
// and the reduced chi-square of the truth is then about 1.
TEST(Uncertainty, NoiseAndReducedChiSquare) {
    Model m = pft::oneSpeciesModel();  // 512 points over 160 G, 3 G lines
    pft::setNucleus(m, 1, 1, 1.0f, 6.0f, 0.0f, 33.5f, 0.0f);
    auto w = std::make_unique<SimWork>();
    noisyMeasured(m, *w, 6.0, 5);
    m.IFIT(1, 2) = 1;
    const Uncertainty u = estimateUncertainty(m, *w);
    EXPECT_NEAR(u.noise, 6.0, 0.6);  // scaled by about 400/406 with the rest
    ASSERT_TRUE(u.reducedChi2);
    EXPECT_NEAR(*u.reducedChi2, 1.0, 0.2);
    EXPECT_EQ(u.N, 512);
    EXPECT_EQ(u.M, 1);
}

// The scaling is by the largest magnitude, whichever its sign: the mirror
// image of a spectrum and its model (intensity -1) has the same uncertainties.
TEST(Uncertainty, SignOfTheLargestPointDoesNotMatter) {
    Model m = nitroxide();
    auto w = std::make_unique<SimWork>();
    noisyMeasured(m, *w, 8.0, 21);
    for (int c : {2, 3, 4, 6, nucCol(1, 1), nucCol(1, 3)}) m.IFIT(1, c) = 1;
    Model mirror = m;
    mirror.X(1, 1) = -1.0f;
    for (int i = 1; i <= m.NPTS; ++i) mirror.YEXP(i) = -m.YEXP(i);
    const Uncertainty u = estimateUncertainty(m, *w), v = estimateUncertainty(mirror, *w);
    UncertaintyOptions plain;
    plain.propagateScaling = false;
    const Uncertainty u0 = estimateUncertainty(m, *w, plain);
    for (int j = 0; j < u.M; ++j) {
        EXPECT_NEAR(*v.parameters[j].sigma, *u.parameters[j].sigma, 1e-3 * *u.parameters[j].sigma);
        EXPECT_NE(*u0.parameters[j].sigma, *u.parameters[j].sigma);  // the scaling does enter
    }
}
