#include "fitting/engine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

#include "fitting/fittest.hpp"
#include "fitting/uncertainty.hpp"
#include "testutil.hpp"
#include "traces/loadexp.hpp"

using namespace pf;

namespace {

// ---- the engine alone, on a problem written here ---------------------------------

// y = a exp(-b t) + c at 40 points, the truth a = 3, b = 0.7, c = 0.5.
ResidualProblem decay(int& calls) {
    ResidualProblem p;
    p.NPAR = 3;
    p.size = 40;
    p.eval = [&calls](const double* x, double* r) {
        ++calls;
        for (int i = 0; i < 40; ++i) {
            const double t = 0.1 * i;
            r[i] = x[0] * std::exp(-x[1] * t) + x[2] - (3.0 * std::exp(-0.7 * t) + 0.5);
        }
        return true;
    };
    return p;
}

SearchSpace box(std::initializer_list<std::array<double, 2>> b) {
    SearchSpace sp;
    for (const auto& r : b) {
        sp.kind[sp.NPAR] = SearchSpace::BOTH;
        sp.lo[sp.NPAR] = r[0];
        sp.hi[sp.NPAR++] = r[1];
    }
    return sp;
}

TEST(FitEngine, LevenbergMarquardtFindsTheMinimumOfAProblemWithinItsBounds) {
    int calls = 0;
    const ResidualProblem p = decay(calls);
    const LmResult r = levenbergMarquardt(p, box({{0.0, 10.0}, {0.01, 5.0}, {-2.0, 2.0}}), {1.0, 2.0, 0.0});
    ASSERT_TRUE(r.usable);
    EXPECT_NEAR(r.x[0], 3.0, 1e-5);
    EXPECT_NEAR(r.x[1], 0.7, 1e-5);
    EXPECT_NEAR(r.x[2], 0.5, 1e-5);
    EXPECT_LT(r.error, 1e-12);
    EXPECT_LT(calls, 200);
}

TEST(FitEngine, LevenbergMarquardtKeepsABoundThatCutsOffTheMinimum) {
    int calls = 0;
    const ResidualProblem p = decay(calls);
    // c is kept below 0.2: the best fit then has c at the bound (and a, b moved).
    const LmResult r = levenbergMarquardt(p, box({{0.0, 10.0}, {0.01, 5.0}, {-2.0, 0.2}}), {1.0, 2.0, 0.0});
    ASSERT_TRUE(r.usable);
    EXPECT_LE(r.x[2], 0.2);
    EXPECT_NEAR(r.x[2], 0.2, 1e-3);
    EXPECT_GT(r.error, 1e-6);
}

TEST(FitEngine, ObserverSeesEveryEvaluationAndEveryRefinedStart) {
    int calls = 0;
    const ResidualProblem p = decay(calls);
    int seen = 0;
    std::vector<int> ranks;
    EngineObserver obs;
    obs.evaluated = [&](double e, const double*) {
        ++seen;
        EXPECT_GE(e, 0.0);
    };
    obs.refined = [&](int rank, int, double, double) { ranks.push_back(rank); };
    const std::vector<float> unit = {0.1f, 0.9f, 0.5f, 0.3f, 0.2f, 0.7f, 0.8f, 0.5f, 0.1f, 0.6f, 0.6f, 0.6f};
    const SearchOutcome s = globalLm(p, box({{0.0, 10.0}, {0.01, 5.0}, {-2.0, 2.0}}), unit, 2, {}, &obs);
    EXPECT_EQ(seen, calls);
    EXPECT_EQ(s.starts, 4);
    EXPECT_EQ(s.refined, 2);
    EXPECT_EQ(ranks, (std::vector<int>{1, 2}));
    EXPECT_EQ(s.inBestBasin, 2);  // one minimum: both refined starts find it
    EXPECT_NEAR(s.best.x[1], 0.7, 1e-5);
}

TEST(FitEngine, DefaultStartsGrowWithTheParametersAndTheBox) {
    const SearchSpace narrow = box({{1.0, 2.0}, {1.0, 2.0}});
    const SearchSpace wide = box({{0.0, 100.0}, {0.0, 100.0}});
    const SearchSpace more = box({{1.0, 2.0}, {1.0, 2.0}, {1.0, 2.0}, {1.0, 2.0}, {1.0, 2.0}, {1.0, 2.0}});
    const std::vector<double> res(6, 1.0);
    EXPECT_LT(defaultStarts(narrow, res), defaultStarts(wide, res));
    EXPECT_LT(defaultStarts(narrow, res), defaultStarts(more, res));
    const int k = defaultStarts(wide, res);
    EXPECT_EQ(k & (k - 1), 0);  // a power of two: a whole Sobol' net
    EXPECT_GE(defaultRefined(k, 6), 3);
    EXPECT_LE(defaultRefined(k, 6), k);
}

// ---- the engine in a fit ---------------------------------------------------------

// A model whose measured spectrum is its own simulation plus white noise of
// sigma (raw units) from a fixed generator, scaled to 400 as the loader
// scales it; returns the noise on that scale.
double measureWithNoise(Model& m, SimWork& w, double sigma, unsigned seed) {
    SIMDRV(m, 0, m.NPTS, m.NSPEC, w);
    std::mt19937 gen(seed);
    std::normal_distribution<double> noise(0.0, sigma);
    for (int i = 1; i <= m.NPTS; ++i) m.YEXP(i) = static_cast<float>(m.YSIM(i) + noise(gen));
    const float top = measuredMax(m, m.NPTS);
    scaleMeasured(m, m.NPTS, top);
    m.ILOAD = m.IOPT = 1;
    return sigma * 400.0 / top;
}

// The nitroxide of syntheticMeasured fitted in lw_pp, g_x, g_z and A_z.
struct Nitroxide {
    std::unique_ptr<FitWork> w = std::make_unique<FitWork>();
    Model m;
    Model truth;
    explicit Nitroxide(double sigma = 0) : m(pft::syntheticMeasured(w->sim)) {
        for (int c : {2, 4, 6, 9}) m.IFIT(1, c) = 1;
        if (sigma > 0) measureWithNoise(m, w->sim, sigma, 5);
        truth = m;
        w->printout = false;
    }
    float fit(const FitExtras* o, std::uint32_t seed = 11) {
        w->extras = o;
        StringOut con;
        FITDRV(m, *w, con, pft::fixedClock(seed));
        return w->RERR[m.NRESTART + 1];
    }
    double off(int c) const { return std::fabs(static_cast<double>(m.X(1, c)) - truth.X(1, c)); }
};

TEST(FitEngine, LevenbergMarquardtReachesTheSimplexMinimumInAThirdOfItsEvaluations) {
    Nitroxide simplex(0.02), lm(0.02);
    for (Nitroxide* n : {&simplex, &lm}) {  // a near start
        n->m.X(1, 2) = 3.4f;
        n->m.X(1, 4) = gToStored(2.0071f);
        n->m.X(1, 6) = gToStored(2.0027f);
        n->m.X(1, 9) = 31.5f;
    }
    const float es = simplex.fit(nullptr);
    FitExtras o;
    o.method = "lm";
    const float el = lm.fit(&o);
    EXPECT_LE(el, 1.001 * es) << "simplex " << es << " in " << simplex.m.NCALC << ", lm " << el << " in " << lm.m.NCALC;
    EXPECT_LE(3 * lm.m.NCALC, simplex.m.NCALC) << "lm " << lm.m.NCALC << ", simplex " << simplex.m.NCALC;
    EXPECT_EQ(lm.w->run.method, "lm");
}

// The far start: the lines 20 G up the field, bounds as wide as a user sets
// them not knowing where the lines are.
FitExtras farSearch() {
    FitExtras o;
    o.bounds = {{"1.lw_pp", {0.5, 8.0}}, {"1.g_x", {1.995, 2.025}}, {"1.g_z", {1.99, 2.02}}, {"1.n1.A_z", {20.0, 45.0}}};
    o.search = "random";
    o.method = "lm";
    return o;
}

void farStart(Model& m) {
    const float shift = static_cast<float>(100.0 * 2.005 * 20.0 / 3385.0);  // stored g for 20 G
    m.X(1, 2) = 3.4f;
    m.X(1, 4) -= shift;
    m.X(1, 6) -= shift;
    m.X(1, 9) = 28.0f;
}

TEST(FitEngine, GlobalSearchFindsTheNitroxideTwentyGaussAway) {
    const FitExtras o = farSearch();
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        Nitroxide n;
        farStart(n.m);
        n.fit(&o, seed);
        EXPECT_LT(n.off(4), 0.01) << "seed " << seed;  // stored g: 1e-4 in g
        EXPECT_LT(n.off(6), 0.01) << "seed " << seed;
        EXPECT_LT(n.off(9), 0.05) << "seed " << seed;  // A_z, G
        EXPECT_EQ(n.w->run.search, "random");
        EXPECT_GE(n.w->run.inBestBasin, 1);
        EXPECT_LE(n.w->run.inBestBasin, n.w->run.refined);
        EXPECT_GT(n.w->run.starts, n.w->run.refined);
    }
}

// An axial Cu(II) (one copper nucleus) fitted in six parameters within wide
// bounds, from a start that the bounds' middle gives.
struct Copper {
    std::unique_ptr<FitWork> w = std::make_unique<FitWork>();
    Model m, truth;
    Copper() {
        m = pft::oneSpeciesModel();
        m.FREQ = 9.4f;
        m.HCENT = 3000.0f;
        m.HSWEEP = 800.0f;
        m.ILSHAPE(1) = 0;
        m.X(1, 2) = 18.0f;
        m.X(1, 3) = 12.0f;
        m.X(1, 4) = gToStored(2.06f);
        m.X(1, 6) = gToStored(2.27f);
        pft::setNucleus(m, 1, 1, 1.5f, 15.0f, 0.0f, 170.0f, 0.0f);
        SIMDRV(m, 0, m.NPTS, m.NSPEC, w->sim);
        for (int i = 1; i <= m.NPTS; ++i) m.YEXP(i) = m.YSIM(i);
        m.ILOAD = m.IOPT = 1;
        m.MAXIT = 500;
        m.NRESTART = 1;
        m.FTOL = 1.0e-6f;
        for (int c : {2, 3, 4, 6, 7, 9}) m.IFIT(1, c) = 1;
        truth = m;
        m.X(1, 2) = 20.0f;
        m.X(1, 3) = 20.0f;
        m.X(1, 4) = gToStored(2.06f);
        m.X(1, 6) = gToStored(2.275f);
        m.X(1, 7) = 20.0f;
        m.X(1, 9) = 150.0f;
        w->printout = false;
    }
    static FitExtras search() {
        FitExtras o;
        o.bounds = {{"1.lw_pp", {5.0, 40.0}},      {"1.lw_perp", {5.0, 40.0}}, {"1.g_x", {2.02, 2.10}},
                    {"1.g_z", {2.15, 2.40}},       {"1.n1.A_x", {0.0, 40.0}},  {"1.n1.A_z", {100.0, 200.0}}};
        o.search = "random";
        o.method = "lm";
        return o;
    }
    void fit(const FitExtras& o, std::uint32_t seed) {
        w->extras = &o;
        StringOut con;
        FITDRV(m, *w, con, pft::fixedClock(seed));
    }
    bool found() const {
        return std::fabs(m.X(1, 4) - truth.X(1, 4)) < 0.02 && std::fabs(m.X(1, 6) - truth.X(1, 6)) < 0.02 &&
               std::fabs(m.X(1, 9) - truth.X(1, 9)) < 0.5;
    }
};

TEST(FitEngine, GlobalSearchFindsTheAxialCopperWithinWideBounds) {
    const FitExtras o = Copper::search();
    for (std::uint32_t seed : {1u, 2u}) {
        Copper cu;
        cu.fit(o, seed);
        EXPECT_TRUE(cu.found()) << "seed " << seed << ": g_z " << storedToG(cu.m.X(1, 6)) << ", A_z " << cu.m.X(1, 9);
    }
}

// ---- the noise figure ------------------------------------------------------------

// Noise estimated after a fit at the truth, against the noise added, on a
// spectrum of sharp lines (Cu(II) with four 14N, lines 5-6 G wide, 512 points
// over 900 G: three points a line) and on a smooth one (the nitroxide, 3 G
// lines at 0.3 G a point).
TEST(FitEngine, NoiseHoldsOnSharpAndSmoothSpectra) {
    struct Case {
        bool sharp;
        double sigma;  // share of the spectrum's largest point
        const char* why;
    };
    const Case cases[] = {
        {true, 0.004, "sharp lines, little noise: the second differences of the lines dominate the spectrum's"},
        {true, 0.03, "sharp lines, much noise"},
        {false, 0.004, "smooth lines"},
        {false, 0.03, "smooth lines, much noise"},
    };
    for (const Case& c : cases) {
        auto w = std::make_unique<SimWork>();
        Model m = pft::oneSpeciesModel();
        if (c.sharp) {
            m.FREQ = 9.4f;
            m.HCENT = 3000.0f;
            m.HSWEEP = 900.0f;
            m.X(1, 2) = 5.0f;
            m.X(1, 3) = 6.0f;
            m.X(1, 4) = gToStored(2.06f);
            m.X(1, 6) = gToStored(2.27f);
            pft::setNucleus(m, 1, 1, 1.5f, 15.0f, 0.0f, 170.0f, 0.0f);
            for (int n = 2; n <= 5; ++n) pft::setNucleus(m, 1, n, 1.0f, 14.0f, 0.0f, 11.0f, 0.0f);
        } else {
            pft::setNucleus(m, 1, 1, 1.0f, 6.0f, 0.0f, 33.5f, 0.0f);
        }
        SIMDRV(m, 0, m.NPTS, m.NSPEC, *w);  // on the 400 scale
        const double sigma = 400.0 * c.sigma;
        std::mt19937 gen(3);
        std::normal_distribution<double> noise(0.0, sigma);
        for (int i = 1; i <= m.NPTS; ++i) m.YEXP(i) = static_cast<float>(m.YSIM(i) + noise(gen));
        const float ymax = measuredMax(m, m.NPTS);
        scaleMeasured(m, m.NPTS, ymax);
        m.ILOAD = m.IOPT = 1;
        const double expected = sigma * 400.0 / ymax;
        m.IFIT(1, 2) = m.IFIT(1, 6) = 1;
        const Uncertainty u = estimateUncertainty(m, *w);
        EXPECT_NEAR(u.noise / expected, 1.0, 0.15) << c.why << ": " << u.noise << " against " << expected;
    }
}

}  // namespace
