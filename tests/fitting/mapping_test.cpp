/*
 * Checks that PACKX gathers flagged X entries into a flat vector in species-then-column order,
 * that UNPACKX scatters values back using the flags set at the time of its call, and that the
 * simplex row helpers store rows and pick the best vertex.
 */
#include <gtest/gtest.h>

#include "fitting/mapping.hpp"
#include "simulation/simtest.hpp"

using namespace pf;

TEST(Packing, TwoSpeciesWalkOrder) {
    Model m;
    m.NSPEC = 2;
    m.NNUC(1) = 1;
    // Each value encodes its species and column, so 102 means species 1, column 2.
    for (int c = 1; c <= 27; ++c) m.X(1, c) = 100.0f + static_cast<float>(c), m.X(2, c) = 200.0f + static_cast<float>(c);
    m.IFIT(1, 2) = m.IFIT(1, 3) = m.IFIT(1, 7) = m.IFIT(2, 1) = 1;
    m.IFIT(1, 4) = 2;    // not 1: fixed
    m.IFIT(1, 5) = -1;   // fixed
    m.IFIT(1, 11) = 1;   // nucleus 2 does not exist
    m.IFIT(3, 1) = 1;    // species 3 does not exist
    m.IFIT(1, 27) = 1;   // never packed
    PackedVec v{};
    // Only four entries qualify, namely (1,2), (1,3), (1,7) and (2,1), so the packed order follows
    // species first, then column.
    EXPECT_EQ(PACKX(m, v.data()), 4);
    EXPECT_EQ(countFit(m), 4);
    EXPECT_EQ(v[0], 102.0f);
    EXPECT_EQ(v[1], 103.0f);
    EXPECT_EQ(v[2], 107.0f);
    EXPECT_EQ(v[3], 201.0f);

    Model before = m;
    UNPACKX(m, v.data());
    EXPECT_EQ(m.X_, before.X_);

    // flags changed between the two calls: the entries flagged now receive the values
    m.IFIT(1, 3) = 0;
    m.IFIT(2, 6) = 1;
    PackedVec n{1, 2, 3, 4};
    UNPACKX(m, n.data());
    EXPECT_EQ(m.X(1, 2), 1.0f);
    EXPECT_EQ(m.X(1, 3), 103.0f);
    EXPECT_EQ(m.X(1, 7), 2.0f);
    EXPECT_EQ(m.X(2, 1), 3.0f);
    EXPECT_EQ(m.X(2, 6), 4.0f);

    Model none;
    none.NSPEC = 1;
    none.IFIT(1, 9) = 1;  // beyond the nucleus count
    EXPECT_EQ(PACKX(none, v.data()), 0);
}

TEST(Packing, NeverWritesPastTheVectorCapacity) {
    Model m;
    m.NSPEC = 3;
    for (int s = 1; s <= 3; ++s) {
        m.NNUC(s) = 5;
        for (int c = 1; c <= 26; ++c) m.IFIT(s, c) = 1;
    }
    struct Guarded {
        PackedVec v{};
        float guard = -7.0f;
    } g;
    // Three species times 26 flagged columns gives 78, and the unchanged guard shows the last
    // write stays inside the vector.
    EXPECT_EQ(PACKX(m, g.v.data()), 78);
    EXPECT_EQ(g.guard, -7.0f);
}

TEST(SimplexRows, PutGetAndBestVertex) {
    Simplex s{};
    VertVals y{};
    float a[3] = {1, 2, 3}, b[3] = {4, 5, 6}, c[3] = {7, 8, 9}, out[3] = {};
    PUTVX(s, a, 1, 3);
    PUTVX(s, b, 2, 3);
    PUTVX(s, c, 3, 3);
    y[0] = 3;
    y[1] = 1;
    y[2] = 1;
    // y is zero-based, so y[1] belongs to row 2, and that row's first two values are copied into
    // out.
    EXPECT_EQ(BESTVX(s, y, out, 2), 1.0f);  // ties go to the lowest row
    EXPECT_EQ(out[0], 4.0f);
    EXPECT_EQ(out[1], 5.0f);
    GETVX(s, out, 3, 3);
    EXPECT_EQ(out[2], 9.0f);
}
