/*
 * Checks a simplex minimiser (AMOEBA), a uniform random generator seeded from a clock, and the
 * clock's conversions to seconds. Search holds a simplex, its vertex values, a work area and a
 * console buffer. Its vertex() fills one row and evaluates that row through an Fn, which counts
 * its calls. Each test sets every vertex first, then clears the count so that only AMOEBA's own
 * evaluations are counted.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include "fitting/amoeba.hpp"
#include "fitting/clock.hpp"

using namespace pf;

namespace {

// Adapts a double-valued lambda to the float Objective and counts each call.
struct Fn : Objective {
    std::function<double(const float*)> f;
    int calls = 0;
    explicit Fn(std::function<double(const float*)> g) : f(std::move(g)) {}
    float operator()(const float* x) override {
        ++calls;
        return static_cast<float>(f(x));
    }
};

struct Search {
    Simplex s{};
    VertVals y{};
    AmoebaWork w;
    StringOut con;
    // Rows are 1-based as PUTVX takes them; y is evaluated on the float copy stored in the
    // simplex, not on the initializer values.
    void vertex(int row, std::initializer_list<float> x, Fn& fn) {
        PUTVX(s, x.begin(), row, static_cast<int>(x.size()));
        y[row - 1] = fn(s[row - 1].data());
    }
};

}  // namespace

TEST(Amoeba, WorkedOneParameterStep) {
    Fn fn([](const float* x) { return x[0] * x[0]; });
    Search a;
    a.vertex(1, {1.0f}, fn);
    a.vertex(2, {2.0f}, fn);
    fn.calls = 0;
    // Trace: vertex 1 is best (y 1) and vertex 2 worst (y 4). Reflecting 2 through the centroid 1
    // gives 0 (y 0), better than the best, so an expansion to -1 is tried. Its y of 1 is no
    // better, so the reflected point replaces row 2. MAXIT 1 then ends the search with the
    // warning.
    AMOEBA(a.s, a.y, 1, 0.0f, 1, fn, a.w, a.con);
    EXPECT_EQ(fn.calls, 2);  // reflection to 0, expansion to -1 (not below 1)
    EXPECT_EQ(a.s[1][0], 0.0f);
    EXPECT_EQ(a.y[1], 0.0f);
    EXPECT_EQ(a.s[0][0], 1.0f);
    EXPECT_EQ(a.con.str(), "Amoeba exceeding maximum iterations.\n");
}

TEST(Amoeba, ConvergenceTestAndIterationLimit) {
    Fn fn([](const float* x) { return 1.0 + x[0] * x[0]; });
    {
        // Values 2 and about 2.0002 differ far less than FTOL 0.01, so AMOEBA returns before any
        // evaluation and prints nothing.
        Search a;  // converged on entry: no evaluation
        a.vertex(1, {1.0f}, fn);
        a.vertex(2, {1.0001f}, fn);
        fn.calls = 0;
        AMOEBA(a.s, a.y, 1, 0.01f, 5, fn, a.w, a.con);
        EXPECT_EQ(fn.calls, 0);
        EXPECT_EQ(a.con.str(), "");
    }
    {
        Fn zero([](const float*) { return 0.0; });
        Search a;  // all values 0: converged at once even with FTOL 0
        a.vertex(1, {1.0f}, zero);
        a.vertex(2, {2.0f}, zero);
        AMOEBA(a.s, a.y, 1, 0.0f, 5, zero, a.w, a.con);
        // Both calls are the vertex setup, since the count is not reset here.
        EXPECT_EQ(zero.calls, 2);
        EXPECT_EQ(a.con.str(), "");
    }
    for (float ftol : {0.0f, -1.0f}) {
        Search a;  // FTOL <= 0 runs exactly MAXIT iterations
        Fn counting([&](const float* x) { return 1.0 + (x[0] - 0.3) * (x[0] - 0.3); });
        a.vertex(1, {1.0f}, counting);
        a.vertex(2, {2.0f}, counting);
        AMOEBA(a.s, a.y, 1, ftol, 21, counting, a.w, a.con);
        EXPECT_EQ(a.con.str(), "Amoeba exceeding maximum iterations.\n");
        // Two setup evaluations plus at least one per iteration.
        EXPECT_GE(counting.calls, 2 + 21);
    }
}

TEST(Amoeba, MinimisesAQuadraticAndKeepsZeroParametersZero) {
    Fn fn([](const float* x) {
        return 1.0 + (x[0] - 1) * (x[0] - 1) + 10 * (x[1] + 2) * (x[1] + 2) + x[2] * x[2] + (x[2] - 5) * (x[2] - 5);
    });
    Search a;
    a.vertex(1, {3.0f, 3.0f, 0.0f}, fn);
    a.vertex(2, {3.5f, 3.0f, 0.0f}, fn);
    a.vertex(3, {3.0f, 3.4f, 0.0f}, fn);
    a.vertex(4, {2.7f, 2.9f, 0.0f}, fn);
    // Every vertex has a third coordinate of 0, and the centroid, reflection and contraction
    // points are built from those zeros.
    AMOEBA(a.s, a.y, 3, 1.0e-7f, 998, fn, a.w, a.con);
    float best[3];
    BESTVX(a.s, a.y, best, 3);
    EXPECT_NEAR(best[0], 1.0, 1e-2);
    EXPECT_NEAR(best[1], -2.0, 1e-2);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(a.s[i][2], 0.0f);  // a combination of zeros stays zero
}

TEST(Generator, FirstValueRangeAndSeeding) {
    Model m;
    FitClock c;
    c.hundredths = [] { return 37; };
    // hundredths is fixed at 37, so the first draw is exactly the stored state over 2^31.
    EXPECT_EQ(RNDUNI(m, 1, c), 453816693.0 / 2147483648.0);
    EXPECT_EQ(m.IRSTATE, 453816693u);
    for (int i = 0; i < 100000; ++i) {
        double r = RNDUNI(m, 0, c);
        ASSERT_GE(r, 0.0);
        ASSERT_LT(r, 1.0);
    }
    RNDUNI(m, -1, c);
    // A negative argument reseeds from the clock's hundredths: state = (37 * 2147437301 +
    // 453816693) kept to 31 bits.
    EXPECT_EQ(m.IRSTATE, (37u * 2147437301u + 453816693u) & 0x7fffffffu);
    c.seed = 1000;
    RNDUNI(m, -5, c);
    // Once c.seed is set, it replaces the hundredths in the same formula.
    EXPECT_EQ(m.IRSTATE, (1000u * 2147437301u + 453816693u) & 0x7fffffffu);
}

TEST(Clock, ElapsedSecondsAcrossMonthAndYearEnds) {
    auto at = [](int y, int mo, int d, int h, int mi, int s) {
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = s;
        return clockSeconds(tm);
    };
    // Differences span a month end, a year end, a leap day and an hour boundary, so clockSeconds
    // must carry each field over correctly.
    EXPECT_EQ(at(2026, 2, 1, 0, 0, 0) - at(2026, 1, 31, 23, 59, 59), 1.0);
    EXPECT_EQ(at(2027, 1, 1, 0, 0, 2) - at(2026, 12, 31, 23, 59, 59), 3.0);
    EXPECT_EQ(at(2024, 3, 1, 0, 0, 0) - at(2024, 2, 28, 0, 0, 0), 2 * 86400.0);  // leap day
    EXPECT_EQ(at(2026, 6, 5, 10, 0, 7) - at(2026, 6, 5, 9, 59, 59), 8.0);
}

// The fit time comes from this clock: whole seconds made a 0.6 s fit "0.0000 s".
TEST(Clock, FitClockMeasuresFractionsOfASecond) {
    const FitClock c = FitClock::system();
    const double t0 = c.seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    const double dt = c.seconds() - t0;
    EXPECT_GE(dt, 0.119);
    // The upper bound rejects a clock that rounds to whole seconds as well as gross overshoot.
    EXPECT_LT(dt, 0.9);  // a loaded machine may add some, never whole seconds
}
