// FFT convolutions of the stick path against the direct sums written here.
#include "engine/convolve.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace pf::engine {
namespace {

TEST(EngineConvolve, TheTransformsGiveTheDirectSumOfEveryGrid) {
    struct Case {
        size_t grids, size, klen;
        long offset, stride, points;
    } cases[] = {
        {1, 64, 9, 4, 1, 56},     // a short kernel inside the grid
        {3, 100, 301, 20, 1, 60},  // a kernel longer than the grid: no wrap-around may alias
        {2, 130, 41, 7, 3, 40},    // nodes between the points: every third one read
        {5, 7, 3, 0, 1, 7},        // more grids than nodes, no pad
    };
    for (const Case& c : cases) {
        std::vector<double> density(c.grids * c.size), kernels(c.grids * c.klen);
        for (size_t i = 0; i < density.size(); ++i) density[i] = std::sin(0.7 * static_cast<double>(i)) + (i % 5 == 0 ? 2.0 : 0.0);
        for (size_t i = 0; i < kernels.size(); ++i) kernels[i] = std::cos(0.3 * static_cast<double>(i)) / (1.0 + static_cast<double>(i % c.klen));
        FftConvolver fft;
        fft.prepare(c.grids + 2, c.size * 2, c.klen * 2);  // buffers from a larger call are kept
        fft.prepare(c.grids, c.size, c.klen);
        fft.setKernels(kernels);
        std::vector<double> got(c.points, 1.0), want(c.points, 1.0);
        fft.add(density, c.offset, c.stride, got);
        const long reach = static_cast<long>(c.klen / 2);
        double largest = 0;
        for (long i = 0; i < c.points; ++i) {
            for (size_t p = 0; p < c.grids; ++p)
                for (long k = 0; k < static_cast<long>(c.size); ++k) {
                    const long d = i * c.stride + c.offset - k;  // kernel offset
                    if (std::abs(d) <= reach) want[i] += density[p * c.size + k] * kernels[p * c.klen + d + reach];
                }
            largest = std::max(largest, std::abs(want[i]));
        }
        for (long i = 0; i < c.points; ++i)
            EXPECT_NEAR(got[i], want[i], 1e-12 * largest) << "grids " << c.grids << " size " << c.size << " point " << i;
    }
}

}  // namespace
}  // namespace pf::engine
