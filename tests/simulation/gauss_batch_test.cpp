#include "simulation/gauss_batch.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "model/model.hpp"
#include "simulation/powder.hpp"

using namespace pf;

namespace {

float f(double v) { return static_cast<float>(v); }

// Random Gaussian lines on an irregular field axis, added by the batch kernel
// and by the library line shape point by point, in the same order.  Lines
// reach 5 widths out (E up to 50), past the range of the fast exponential,
// and windows start and end anywhere, so blocks of every length occur.
struct Fixture {
    static constexpr int N = 400;
    float H[N + LANES];
    std::mt19937 rng{20261213};

    Fixture() {
        for (int i = 0; i < N + LANES; ++i) H[i] = f(3213.417 + i * 0.3917);
    }
    double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); }

    // One batch of random lines; expected holds the point-by-point result.
    void fill(GaussBatch& b, float* expected, bool second, bool axial) {
        b.nlines = b.nblocks = 0;
        for (;;) {
            const double w = uniform(0.2, 6.0), W2 = f(w * w);
            const double c0 = f(uniform(H[0] - 10.0, H[N - 1] + 10.0));
            const GaussLine g{c0, axial ? 0.0 : f(uniform(-8.0, 8.0)), axial ? 0.0 : f(uniform(-8.0, 8.0)), W2,
                              1.0 / W2, f(uniform(0.1, 3.0)), axial ? f(uniform(0.0, 1.0)) : 0.0,
                              axial ? f(uniform(0.01, 2.0)) : 0.0};
            const int centre = static_cast<int>((c0 - H[0]) / 0.3917);
            const int reach = static_cast<int>(5.0 * w / 0.3917) + 1;
            const int lo = std::clamp(centre - reach, 0, N), hi = std::clamp(centre + reach, 0, N);
            if (!b.fits(lo, hi)) return;
            b.add(g, lo, hi);
            for (int i = lo; i < hi; ++i) {
                const float D = axial ? f(static_cast<double>(H[i]) - g.c0) : f(((static_cast<double>(H[i]) - g.c0) + g.a1) + g.a2);
                const float F = gaussianF(D, W2, second);
                expected[i] = axial ? f(expected[i] + ((F * g.tp) * g.thw) * g.rlw3) : f(expected[i] + F * g.tp);
            }
        }
    }
};

}  // namespace

TEST(GaussBatch, EqualsTheLibraryLineShapeBitForBit) {
    auto fx = std::make_unique<Fixture>();
    auto batch = std::make_unique<GaussBatch>();
    long blocks = 0;
    for (bool portable : {false, true})
        for (bool second : {false, true})
            for (bool axial : {false, true})
                for (int round = 0; round < 300; ++round) {
                    float expected[Fixture::N + LANES], acc[Fixture::N + LANES];
                    for (int i = 0; i < Fixture::N + LANES; ++i) expected[i] = f(fx->uniform(-1.0, 1.0));
                    std::memcpy(acc, expected, sizeof acc);
                    fx->fill(*batch, expected, second, axial);
                    gaussBatch(fx->H, acc, *batch, second, axial, portable);
                    ASSERT_EQ(std::memcmp(acc, expected, sizeof acc), 0)
                        << (portable ? "portable" : "default") << " kernel, harmonic " << (second ? 2 : 1)
                        << (axial ? ", axial" : ", nonaxial") << ", round " << round;
                    blocks += batch->nblocks;
                }
    EXPECT_GT(blocks, 1000000);
}
