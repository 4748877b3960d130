#include <gtest/gtest.h>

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
              "********, -400.000,    0.000\r\n"
              "-999.500,    0.000,    0.000\r\n");
    WRSIM(m, blankName(path), 2, 0);
    EXPECT_EQ(pft::TempDir::read(path), " 335.250,  -12.345\r\n********,    0.000\r\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path("")), {}), 1);  // no temporary left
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
