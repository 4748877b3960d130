#include "fitting/engine.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <cmath>
#include <limits>
#include <memory>
#include <random>

#include <glog/logging.h>

#include "fitting/fittest.hpp"
#include "fitting/searchcases.hpp"
#include "fitting/workedexample.hpp"
#include "fitting/uncertainty.hpp"
#include "powderfit/model.hpp"
#include "powderfit/results.hpp"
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

// A run that cannot go on ends quietly: a start without residuals (none, or
// not finite, or one of its Jacobian's points) ends the run there, not
// usable, at the start, in the solver's own words; a stopped problem ends
// within an iteration.  Calls 1 to 4 are the start and its Jacobian's three
// points; nothing reaches standard error either way.
TEST(FitEngine, LevenbergMarquardtEndsQuietlyOnAStartWithoutResidualsOrWhenStopped) {
    enum class Fault { none, fails, notFinite };
    struct Case {
        Fault fault;
        int at;         // the call that gives no residuals
        int stopAfter;  // calls after which the problem says stop (0: never)
        const char* stop;
        const char* why;
    } cases[] = {
        {Fault::fails, 1, 0, "Residual and Jacobian evaluation failed.", "the start gives no residuals"},
        {Fault::notFinite, 1, 0, "Residual and Jacobian evaluation failed.", "the start's residuals are not finite"},
        {Fault::fails, 3, 0, "Residual and Jacobian evaluation failed.", "a point of the start's Jacobian gives none"},
        {Fault::none, 0, 4, "Stopped.", "stopped after the start"},
        {Fault::none, 0, 9, "Stopped.", "stopped within the second iteration"},
    };
    const std::vector<double> x0{1.0, 2.0, 0.0};
    for (const Case& c : cases) {
        int calls = 0;
        ResidualProblem p = decay(calls);
        const auto clean = p.eval;
        p.eval = [&](const double* x, double* r) {
            const bool ok = clean(x, r);
            if (calls != c.at) return ok;
            if (c.fault == Fault::notFinite) r[7] = std::numeric_limits<double>::quiet_NaN();
            return c.fault != Fault::fails;
        };
        int stoppedAt = 0;
        if (c.stopAfter > 0)
            p.stopped = [&] {
                if (calls >= c.stopAfter && stoppedAt == 0) stoppedAt = calls;
                return stoppedAt > 0;
            };
        testing::internal::CaptureStderr();
        const LmResult r = levenbergMarquardt(p, box({{0.0, 10.0}, {0.01, 5.0}, {-2.0, 2.0}}), x0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.why;
        EXPECT_FALSE(r.usable) << c.why;
        EXPECT_EQ(r.stop, c.stop) << c.why;
        if (c.stopAfter > 0) {
            EXPECT_LE(calls, stoppedAt) << c.why << ": no evaluation after the stop was seen";
            EXPECT_LE(calls - c.stopAfter, 4) << c.why << ": at most one iteration late";
        } else {
            EXPECT_EQ(r.iterations, 0) << c.why;
            for (int j = 0; j < 3; ++j) EXPECT_NEAR(r.x[j], x0[j], 1e-12) << c.why << ": parameter " << j;
            EXPECT_LE(calls, 4) << c.why << ": the run ends at its start";
        }
    }
}

// The solver's reports go through glog, which belongs to the program using
// the library: a fit, also one that fails, leaves its threshold where it was,
// and the program's own error messages still appear.
TEST(FitEngine, AFitLeavesTheHostsLoggingAsItWas) {
    const int before = FLAGS_minloglevel;
    int calls = 0;
    ResidualProblem p = decay(calls);
    const auto clean = p.eval;
    p.eval = [&](const double* x, double* r) { return clean(x, r) && calls != 3; };
    const SearchSpace sp = box({{0.0, 10.0}, {0.01, 5.0}, {-2.0, 2.0}});
    EXPECT_FALSE(levenbergMarquardt(p, sp, {1.0, 2.0, 0.0}).usable);
    EXPECT_TRUE(levenbergMarquardt(decay(calls), sp, {1.0, 2.0, 0.0}).usable);
    EXPECT_EQ(FLAGS_minloglevel, before);
    testing::internal::CaptureStderr();
    LOG(ERROR) << "the host's own report";
    EXPECT_NE(testing::internal::GetCapturedStderr().find("the host's own report"), std::string::npos);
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

// The nitroxide of syntheticMeasured with noise, fitted in lw_pp, g_x, g_z and A_z.
struct Nitroxide {
    std::unique_ptr<FitWork> w = std::make_unique<FitWork>();
    Model m;
    explicit Nitroxide(double sigma) : m(pft::syntheticMeasured(w->sim)) {
        for (int c : {2, 4, 6, 9}) m.IFIT(1, c) = 1;
        measureWithNoise(m, w->sim, sigma, 5);
        w->printout = false;
    }
    float fit(const FitExtras* o, std::uint32_t seed = 11) {
        w->extras = o;
        StringOut con;
        FITDRV(m, *w, con, pft::fixedClock(seed));
        return w->RERR[m.NRESTART + 1];
    }
};

TEST(FitEngine, LevenbergMarquardtReachesTheSimplexMinimumInAThirdOfItsEvaluations) {
    Nitroxide simplex(4.0), lm(4.0);  // 1 % of the largest point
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

TEST(FitEngine, GlobalSearchFindsTheNitroxideTwentyGaussAway) {
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        pft::FarNitroxide n;
        pft::runSearch(n, seed);
        EXPECT_TRUE(n.found()) << "seed " << seed << ": g_x " << storedToG(n.m.X(1, 4)) << ", A_z " << n.m.X(1, 9);
        const FitRun& run = n.w->run;
        EXPECT_EQ(run.method, "lm");
        EXPECT_EQ(run.search, pf::Search::Random);
        EXPECT_GE(run.inBestBasin, 1);
        EXPECT_LE(run.inBestBasin, run.refined);
        EXPECT_GT(run.starts, run.refined);
    }
}

TEST(FitEngine, GlobalSearchFindsTheAxialCopperWithinWideBounds) {
    for (std::uint32_t seed : {1u, 2u}) {
        pft::WideCopper cu;
        pft::runSearch(cu, seed);
        EXPECT_TRUE(cu.found()) << "seed " << seed << ": g_z " << storedToG(cu.m.X(1, 6)) << ", A_z " << cu.m.X(1, 9);
    }
}

TEST(FitEngine, LibraryFitByLevenbergMarquardtReportsWhatRanAndCanBeCancelled) {
    powderfit::Model model = pft::workedExample();
    powderfit::FitOptions fo = pft::workedExampleOptions();
    fo.method = "lm";
    const powderfit::FitResult r = model.fit(fo);
    EXPECT_EQ(r.run.method, "lm");
    EXPECT_EQ(r.run.search, pf::Search::None);
    EXPECT_NEAR(r.scale, 0.94, 0.02);  // the simplex's fit of the worked example
    EXPECT_NEAR(model.get("g_x", 1), 2.0078, 2e-5);
    const std::string json = powderfit::resultsJson(model, &r, r.finalError);
    EXPECT_NE(json.find("\"run\": {\n      \"method\": \"lm\""), std::string::npos) << json;

    // The cancel flag, set inside the solver's evaluations, ends the fit there.
    powderfit::Model again = pft::workedExample();
    std::atomic<bool> stop{false};
    fo.cancel = &stop;
    fo.progress = [&](const powderfit::FitProgressInfo& p) { stop = p.evaluations >= 20; };
    const powderfit::FitResult c = again.fit(fo);
    EXPECT_TRUE(c.cancelled);
    EXPECT_EQ(c.evaluations, 20);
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
        const double expected = measureWithNoise(m, *w, 400.0 * c.sigma, 3);  // the simulation is on the 400 scale
        m.IFIT(1, 2) = m.IFIT(1, 6) = 1;
        const Uncertainty u = estimateUncertainty(m, *w);
        EXPECT_NEAR(u.noise / expected, 1.0, 0.15) << c.why << ": " << u.noise << " against " << expected;
    }
}

}  // namespace
