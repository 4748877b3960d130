#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "plot/plot.hpp"
#include "traces/simfile.hpp"
#include "testutil.hpp"
#include "textio/errors.hpp"
#include "textio/outfile.hpp"

using namespace pf;

TEST(SpecErr, MeanSquaredDifference) {
    Model m;
    for (int i = 1; i <= 128; ++i) m.YSIM(i) = m.YEXP(i) = static_cast<float>(i % 9);
    EXPECT_EQ(SPECERR(m, 128), 0.0f);
    m.YSIM(5) = 400.0f;
    m.YEXP(5) = 0.0f;
    EXPECT_EQ(SPECERR(m, 128), 400.0f * 400.0f / 128);
}

TEST(SimFile, LayoutForBothLoadSettingsAndOverflow) {
    pft::TempDir dir;
    Model m;
    m.HFIELD(1) = 335.25f;
    m.YEXP(1) = 200.0f;
    m.YSIM(1) = -12.345f;
    m.HFIELD(2) = 10000.0f;
    m.YEXP(2) = -400.0f;
    m.YSIM(2) = 0.0f;
    m.HFIELD(3) = -999.5f;
    std::string path = dir.path("sim.txt").string();
    dir.file("sim.txt", std::string(5000, 'x'));  // a longer old file is replaced whole
    WRSIM(m, blankName(path), 3, 1);
    EXPECT_EQ(pft::TempDir::read(path),
              " 335.250,  200.000,  -12.345\r\n"
              "10000.000, -400.000,    0.000\r\n"
              "-999.500,    0.000,    0.000\r\n");
    WRSIM(m, blankName(path), 2, 0);
    EXPECT_EQ(pft::TempDir::read(path), " 335.250,  -12.345\r\n10000.000,    0.000\r\n");
    const float given[] = {1.5f, -2.0f};  // a measured column from elsewhere takes YEXP's place
    WRSIM(m, blankName(path), 2, 1, given);
    EXPECT_EQ(pft::TempDir::read(path), " 335.250,    1.500,  -12.345\r\n10000.000,   -2.000,    0.000\r\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path("")), {}), 1);  // no temporary left
}

// Values past the 8 columns (-999.999 to 9999.999) take the columns they
// need; every other value keeps its 8.
TEST(SimFile, ValuesTooWideForEightColumnsGetTheColumnsTheyNeed) {
    pft::TempDir dir;
    const std::string path = dir.path("sim.txt").string();
    struct Case {
        float field, measured, simulated;
        const char* line;
    } cases[] = {
        {9999.999f, 0.0f, 0.0f, "9999.999,    0.000,    0.000"},       // the widest field of 8 columns
        {12345.678f, 0.0f, 0.0f, "12345.678,    0.000,    0.000"},     // Q band: one column more
        {-1000.0f, 0.0f, 0.0f, "-1000.000,    0.000,    0.000"},       // a negative field past -999.999
        {350000.0f, 1.0e6f, -2.5e7f, "350000.000, 1000000.000, -25000000.000"},  // every column widens on its own
        {std::numeric_limits<float>::max(), 0.0f, 0.0f,
         "340282346638528900000000000000000000000.000,    0.000,    0.000"},  // the largest float (16 digits kept)
        {std::nanf(""), 0.0f, 0.0f, "********,    0.000,    0.000"},   // not a number: still the overflow mark
    };
    for (const Case& c : cases) {
        Model m;
        m.HFIELD(1) = c.field;
        m.YEXP(1) = c.measured;
        m.YSIM(1) = c.simulated;
        WRSIM(m, blankName(path), 1, 1);
        EXPECT_EQ(pft::TempDir::read(path), std::string(c.line) + "\r\n") << c.line;
    }
}

// A Q-band sweep across 10000 G used to come out as asterisks, which the plot
// then skipped ("fewer than two points to plot"): every point now reads back.
TEST(SimFile, QBandSweepAcross10000GaussReadsBackWhole) {
    pft::TempDir dir;
    const std::string path = dir.path("q_sim.txt").string();
    Model m;
    for (int k = 1; k <= 128; ++k) {
        m.HFIELD(k) = static_cast<float>(9990.0 + 0.25 * k);
        m.YSIM(k) = static_cast<float>(k % 7);
    }
    WRSIM(m, blankName(path), 128, 0);
    const plot::SimData d = plot::readSimFile(path);
    ASSERT_EQ(d.field.size(), 128u);
    EXPECT_EQ(d.skipped, 0);
    for (int k = 1; k <= 128; ++k) EXPECT_EQ(d.field[k - 1], 9990.0 + 0.25 * k) << k;
}

TEST(SimFile, FailedWriteLeavesTheOldFileInPlace) {
    pft::TempDir dir;
    std::string path = dir.file("keep.txt", "good old contents\r\n");
    {
        OutFile out(path);
        out.record("half");
        // no commit: as when the run ends with an error while writing
    }
    EXPECT_EQ(pft::TempDir::read(path), "good old contents\r\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path("")), {}), 1);
    Model m;
    EXPECT_THROW(WRSIM(m, blankName(dir.path("no/such/dir/sim.txt").string()), 128, 0), TextError);
}
