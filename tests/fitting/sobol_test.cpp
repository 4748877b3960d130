#include "fitting/sobol.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "fitting/fittest.hpp"
#include "fitting/mapping.hpp"

using namespace pf;

namespace {

// The points sobolPoints draws after the fit's generator is seeded with seed.
std::vector<float> drawn(std::uint32_t seed, int K, int NPAR) {
    auto m = std::make_unique<Model>();
    const FitClock clock = pft::fixedClock(seed);
    RNDUNI(*m, -1, clock);
    std::vector<float> p;
    sobolPoints(*m, clock, K, NPAR, p);
    return p;
}

// How many points fall in each of n equal slices of dimension j.
std::vector<int> slices(const std::vector<float>& p, int NPAR, int j, int n) {
    std::vector<int> c(static_cast<std::size_t>(n), 0);
    for (std::size_t k = 0; k * NPAR < p.size(); ++k) ++c[static_cast<int>(p[k * NPAR + j] * static_cast<float>(n))];
    return c;
}

struct Case {
    int K, NPAR;
};

}  // namespace

TEST(SobolPoints, DistinctInsideTheCubeAndEvenOnEveryAxis) {
    const Case cases[] = {
        {64, 4},       // the default search over the nitroxide's four parameters
        {1, 1},        // a single point
        {16, 1},       // one parameter
        {256, MAXFIT}, // every dimension the fit can have
        {100, 7},      // not a power of two: slices of 1/64 hold one or two points
        {4096, 3},     // a long search: the 24 bits kept still tell the points apart
    };
    for (const Case& c : cases) {
        const std::vector<float> p = drawn(11, c.K, c.NPAR);
        ASSERT_EQ(p.size(), static_cast<std::size_t>(c.K) * c.NPAR) << "K " << c.K;
        for (float v : p) ASSERT_TRUE(v >= 0.0f && v < 1.0f) << "K " << c.K << ", value " << v;
        std::set<std::vector<float>> rows;
        for (int k = 0; k < c.K; ++k) rows.emplace(p.begin() + k * c.NPAR, p.begin() + (k + 1) * c.NPAR);
        EXPECT_EQ(rows.size(), static_cast<std::size_t>(c.K)) << "K " << c.K << ", NPAR " << c.NPAR;
        int pow2 = 1;
        while (pow2 * 2 <= c.K) pow2 *= 2;
        for (int j = 0; j < c.NPAR; ++j) {
            const std::vector<int> n = slices(p, c.NPAR, j, pow2);
            const auto [lo, hi] = std::minmax_element(n.begin(), n.end());
            EXPECT_EQ(*lo, 1) << "K " << c.K << ", dimension " << j;
            EXPECT_EQ(*hi, pow2 == c.K ? 1 : 2) << "K " << c.K << ", dimension " << j;
        }
    }
}

TEST(SobolPoints, FirstTwoDimensionsHoldOnePointPerElementaryBox) {
    // 64 points: every box of 2^i x 2^(6-i) equal slices holds one point.
    const std::vector<float> p = drawn(3, 64, 4);
    for (int i = 0; i <= 6; ++i) {
        const int nx = 1 << i, ny = 64 / nx;
        std::vector<int> box(64, 0);
        for (int k = 0; k < 64; ++k)
            ++box[static_cast<int>(p[k * 4] * static_cast<float>(nx)) * ny + static_cast<int>(p[k * 4 + 1] * static_cast<float>(ny))];
        EXPECT_EQ(*std::max_element(box.begin(), box.end()), 1) << nx << " x " << ny << " boxes";
    }
}

TEST(SobolPoints, TheSeedFixesThePoints) {
    const std::vector<float> a = drawn(5, 64, 4);
    EXPECT_EQ(drawn(5, 64, 4), a);  // the same seed: the same points
    const std::vector<float> b = drawn(6, 64, 4);
    for (int j = 0; j < 4; ++j) {   // another seed: every axis moved
        bool moved = false;
        for (int k = 0; k < 64; ++k) moved = moved || a[k * 4 + j] != b[k * 4 + j];
        EXPECT_TRUE(moved) << "dimension " << j;
    }
    // No corner of the box among the points of either seed.
    for (const auto* p : {&a, &b})
        for (int k = 0; k < 64; ++k)
            EXPECT_FALSE(std::all_of(p->begin() + k * 4, p->begin() + k * 4 + 4, [](float v) { return v == 0.0f; }))
                << "point " << k;
}
