#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "convert/import.hpp"

using namespace pf::imp;

namespace {

// A file of n points from x0 in steps of dx, y = f(x).
template <class F>
Spectrum measured(double x0, double dx, int n, F f) {
    Spectrum s;
    for (int i = 0; i < n; ++i) {
        s.field.push_back(x0 + dx * i);
        s.intensity.push_back(f(x0 + dx * i));
    }
    return s;
}

double variance(const std::vector<double>& v) {
    double mean = 0, sq = 0;
    for (double x : v) mean += x;
    mean /= static_cast<double>(v.size());
    for (double x : v) sq += (x - mean) * (x - mean);
    return sq / static_cast<double>(v.size() - 1);
}

}  // namespace

// The point of averaging: a flat line under white noise, measured ten times
// more finely than the grid, keeps a tenth of its noise variance on the grid
// (the mean of 10 independent values); interpolation would keep all of it.
TEST(Resample, AveragingDividesTheNoiseVarianceByThePointsPerGridStep) {
    std::mt19937 gen(12345);
    std::normal_distribution<double> noise(0.0, 1.0);
    Spectrum s = measured(3300.0, 0.1, 6001, [&](double) { return noise(gen); });
    // Grid points halfway between file points: every window [h - 0.5, h + 0.5)
    // holds exactly 10 of them.
    const Grid g{3310.05, 1.0, 500, 9.5};
    Resampling how;
    const std::vector<double> y = resample(s, g, "f", &how);
    ASSERT_EQ(y.size(), 500u);
    EXPECT_EQ(how.averaged, 500);
    EXPECT_EQ(how.interpolated, 0);
    EXPECT_EQ(how.fewest, 10u);
    EXPECT_EQ(how.most, 10u);
    const double ratio = variance(y) / variance(s.intensity);
    EXPECT_GT(ratio, 0.1 * 0.85);  // 500 values: the estimate's own spread is about 6 %
    EXPECT_LT(ratio, 0.1 * 1.15);
    EXPECT_EQ(describe(how), "averaged: each grid value from the file's 10 points within half a grid step (their mean, on their own slope)");
}

// Averaging must give a straight line back exactly: over a window symmetric
// about the grid point that is the plain mean, over a lopsided one (at the
// end of the measured range) the plain mean would belong to another field.
TEST(Resample, AveragingKeepsAStraightLine) {
    const auto line = [](double x) { return 7.0 - 0.03 * (x - 3300.0); };
    const Spectrum s = measured(3300.0, 0.1, 2001, line);
    struct Case {
        Grid g;
        std::size_t points;  // file points per window
    } cases[] = {
        {{3310.0, 0.5, 200, 9.5}, 5},    // windows of 5 about a file point
        {{3310.0, 1.3, 100, 9.5}, 13},   // 13 points, the grid no simple multiple of the file's step
        {{3480.0, -0.7, 150, 9.5}, 7},   // the falling grid of a negative sweep
        {{3300.0, 0.5, 41, 9.5}, 5},     // the first window holds 3300.0 .. 3300.2 only
        {{3500.0, -0.5, 41, 9.5}, 5},    // and the last 3499.8 .. 3500.0 only
    };
    for (const Case& c : cases) {
        Resampling how;
        const std::vector<double> y = resample(s, c.g, "f", &how);
        const std::vector<double> h = gridPoints(c.g);
        EXPECT_EQ(how.averaged, c.g.n) << c.g.step;
        EXPECT_EQ(how.most, c.points) << c.g.step;
        for (std::size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], line(h[i]), 1e-9) << c.g.step << " at " << i;
    }
}

// A measured, uneven axis (a field read back during the sweep): where the
// file is dense the grid averages, where it is sparse it interpolates, a line
// is kept across the change, and the console line says both.
TEST(Resample, UnevenAxisAveragesWhereDenseAndInterpolatesWhereSparse) {
    Spectrum s;
    for (int i = 0; i <= 399; ++i) s.field.push_back(3300.025 + 0.05 * i);    // 3300.025 .. 3319.975, dense
    for (int i = 1; i <= 20; ++i) s.field.push_back(3320.0 + 2.0 * i);        // 3322 .. 3360, sparse
    for (double x : s.field) s.intensity.push_back(2.0 * x);
    const Grid g{3301.0, 0.5, 110, 9.5};  // 3301 .. 3355.5
    Resampling how;
    const std::vector<double> y = resample(s, g, "f", &how);
    EXPECT_EQ(how.averaged, 39);      // 3301 .. 3319.5: 10 points about each; 3320: 5 below it
    EXPECT_EQ(how.interpolated, 71);  // 3320.5 on: at most one file point within 0.25 G
    const std::vector<double> h = gridPoints(g);
    for (std::size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], 2.0 * h[i], 1e-9) << i;
    EXPECT_EQ(describe(how),
              "averaged at 39 grid points (from 5 to 10 file points within half a grid step), "
              "interpolated linearly at 71 where the file holds fewer than 2");
    Resampling coarse;
    resample(measured(3300.0, 2.0, 50, [](double) { return 0.0; }), Grid{3301.0, 0.5, 100, 9.5}, "f", &coarse);
    EXPECT_EQ(coarse.interpolated, 100);
    EXPECT_EQ(describe(coarse), "interpolated linearly (the file's points lie farther apart than the grid's)");
}
