/*
 * Checks the simulation grids: the theta node and weight tables block by block, the block chosen
 * for each theta code, the per-node squared widths built from two widths, and the cos² values at
 * the phi midpoints.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "simulation/grid.hpp"

using namespace pf;

TEST(ThetaTables, BlocksMatchTheGaussLegendreRules) {
    const ThetaTables& t = thetaTables();
    struct B {
        int first, last;
        float x1, w1, xn, wn;
        // For each block: the expected first and last node and weight, and the sum of its weights.
        double wsum;
    } blocks[] = {
        {1, 10, 0.9931286f, 0.01761401f, 0.0765265f, 0.1527534f, 1.0},
        {11, 28, 0.9977066f, 0.005883433f, 0.0f, 0.08848679f, 1.0 + 0.0884868 / 2},
        {29, 58, 0.9992101f, 0.002026812f, 0.0259598f, 0.05190788f, 1.0},
        {59, 92, 0.9993838f, 0.00158114f, 0.0229287f, 0.04584939f, 1.0},
        {93, 164, 0.9998615f, 0.003553784f, 0.0108703f, 0.2173971f, 10.0},
    };
    // Block 11–28 ends at node 0, and its weights exceed 1 by half of that node's weight. Block
    // 93–164 sums to 10, matching its FTH of 0.1 below.
    for (const auto& b : blocks) {
        // the table prints seven digits
        auto tol = [](float v) { return std::max(6e-7 * std::fabs(v), 6e-8); };
        EXPECT_NEAR(t.THX[b.first], b.x1, tol(b.x1)) << b.first;
        EXPECT_NEAR(t.THW[b.first], b.w1, tol(b.w1)) << b.first;
        EXPECT_NEAR(t.THX[b.last], b.xn, tol(b.xn)) << b.last;
        EXPECT_NEAR(t.THW[b.last], b.wn, tol(b.wn)) << b.last;
        double sum = 0;
        for (int i = b.first; i <= b.last; ++i) {
            sum += t.THW[i];
            if (i > b.first) {
                EXPECT_LT(t.THX[i], t.THX[i - 1]);  // descending nodes
            }
        }
        // The tolerance scales with the expected sum, e.g. 2e-5 for the block summing to 10.
        EXPECT_NEAR(sum, b.wsum, 2e-6 * b.wsum) << b.first;
    }
    EXPECT_EQ(t.THX[28], 0.0f);  // the odd rule ends exactly at node 0
}

TEST(ThetaBlocks, SelectionAndGridFactor) {
    struct C {
        int itheta, NO, NTH;
        float FTH;
    } cases[] = {{0, 1, 10, 1.0f}, {5, 1, 10, 1.0f}, {-1, 1, 10, 1.0f}, {1, 11, 18, 1.0f},
                 {2, 29, 30, 1.0f}, {3, 59, 34, 1.0f}, {4, 93, 72, 0.1f}};
    // Codes 0, 5 and -1 all select the first block. NTH counts the block's rows, e.g. 93..164
    // gives 72.
    for (const auto& c : cases) {
        ThetaBlock b = selectBlock(c.itheta);
        EXPECT_EQ(b.NO, c.NO);
        EXPECT_EQ(b.NTH, c.NTH);
        EXPECT_EQ(b.FTH, c.FTH);
    }
}

TEST(Linewidths, AnisotropicAndIsotropicWidths) {
    Linewidths lw;
    ThetaBlock b = selectBlock(1);
    buildLinewidths(2.0f, 4.0f, b, lw);
    // Node 17 is the 18th and last of block 11–28, at 0, where only the perpendicular width
    // counts: 4² = 16 and RLW3 = 1/4³.
    EXPECT_EQ(lw.LWSQ[17], 16.0f);  // node 0: the perpendicular width
    EXPECT_EQ(lw.LWCUT[17], 10.0f);
    EXPECT_EQ(lw.RLW3[17], 1.0f / 64.0f);
    // Node 0 mixes both widths through its node value x: 2²·x² + 4²·(1−x²).
    EXPECT_NEAR(lw.LWSQ[0], 4.0 * 0.9977066 * 0.9977066 + 16.0 * (1 - 0.9977066 * 0.9977066), 1e-5);
    buildLinewidths(3.0f, 0.0f, selectBlock(4), lw);
    // A perpendicular width of 0 leaves all 72 nodes at 3² = 9.
    for (int k = 0; k < 72; ++k) EXPECT_EQ(lw.LWSQ[k], 9.0f);
}

TEST(PhiPoints, MidpointsOfEqualIntervals) {
    float c2[2];
    // n points sit at (2k+1)π/(4n), so n = 1 gives cos²(π/4) = 0.5.
    phiPoints(1, c2);
    EXPECT_NEAR(c2[0], 0.5f, 1e-7);
    phiPoints(2, c2);
    EXPECT_NEAR(c2[0], std::pow(std::cos(M_PI / 8), 2), 1e-6);
    EXPECT_NEAR(c2[1], std::pow(std::cos(3 * M_PI / 8), 2), 1e-6);
}
