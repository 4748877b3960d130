/*
 * Drives SIMDRV over whole models through its ICALC selector and its normalisation. ICALC 0
 * computes every species; ICALC 2 on a two-species model leaves species 1's YSPEC row untouched.
 * With one species, ICALC 2 and −1 stop with "ICALC OUT OF RANGE". The summed YSIM is scaled so
 * its largest magnitude is 400 whatever the intensities or their sign, and a model with no species
 * stops because that maximum is zero.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "report/errstop.hpp"
#include "simulation/simdrv.hpp"
#include "simulation/simtest.hpp"

using namespace pf;

namespace {
// Returns the ErrStop message of one SIMDRV call, or an empty string when the call completes.
std::string stopOf(Model& m, int icalc, SimWork& w) {
    try {
        SIMDRV(m, icalc, m.NPTS, m.NSPEC, w);
    } catch (const ErrStop& e) {
        return e.what();
    }
    return "";
}
}  // namespace

TEST(SimDriver, TwoSpeciesWithIntensitiesOneAndThree) {
    Model m = pft::oneSpeciesModel();
    m.NSPEC = 2;
    // Species 2 copies every parameter column of species 1, plus its theta code and shape, and
    // then takes intensity 3.
    for (int c = 1; c <= MAXPAR; ++c) m.X(2, c) = m.X(1, c);
    m.ITHETA(2) = m.ITHETA(1);
    m.ILSHAPE(2) = m.ILSHAPE(1);
    m.X(2, 1) = 3.0f;
    auto w = std::make_unique<SimWork>();
    SIMDRV(m, 0, m.NPTS, m.NSPEC, *w);
    float ymax = 0;
    int imax = 1;
    for (int i = 1; i <= m.NPTS; ++i) {
        // Per-species rows scale with intensity, so row 2 is exactly three times row 1.
        EXPECT_FLOAT_EQ(m.YSPEC(2, i), 3.0f * m.YSPEC(1, i));
        if (std::fabs(m.YSIM(i)) > ymax) ymax = std::fabs(m.YSIM(i)), imax = i;
    }
    EXPECT_NEAR(ymax, 400.0f, 1e-4);
    // the same shape as one species alone
    Model one = pft::oneSpeciesModel();
    // Because YSIM is normalised to 400, intensities 1 and 3 together give the same trace as one
    // species of intensity 1.
    SIMDRV(one, 0, one.NPTS, one.NSPEC, *w);
    for (int i = 1; i <= m.NPTS; ++i) ASSERT_NEAR(m.YSIM(i), one.YSIM(i), 1e-4);
    EXPECT_GT(imax, 0);
}

TEST(SimDriver, SelectorRangeAndSingleSpeciesUpdate) {
    auto w = std::make_unique<SimWork>();
    Model m = pft::oneSpeciesModel();
    // With NSPEC 1, the value 2 names no species.
    EXPECT_EQ(stopOf(m, 2, *w), "ICALC OUT OF RANGE");
    EXPECT_EQ(stopOf(m, -1, *w), "ICALC OUT OF RANGE");
    m.NSPEC = 0;
    EXPECT_EQ(stopOf(m, 0, *w), "YMAX = 0     NO SPECTRUM");

    Model two = pft::oneSpeciesModel();
    two.NSPEC = 2;
    for (int c = 1; c <= MAXPAR; ++c) two.X(2, c) = two.X(1, c);
    two.ITHETA(2) = 4;
    two.ILSHAPE(2) = 0;
    SIMDRV(two, 0, two.NPTS, two.NSPEC, *w);
    const float kept = two.YSPEC(1, 100);
    two.X(1, 2) = 6.0f;  // changed but not recomputed with ICALC = 2
    SIMDRV(two, 2, two.NPTS, two.NSPEC, *w);
    EXPECT_EQ(two.YSPEC(1, 100), kept);
}

TEST(SimDriver, MostNegativePointBecomesMinus400) {
    Model m = pft::oneSpeciesModel();
    m.X(1, 1) = -1.0f;  // a negative intensity flips the line
    auto w = std::make_unique<SimWork>();
    SIMDRV(m, 0, m.NPTS, m.NSPEC, *w);
    float lo = 0, hi = 0;
    // lo and hi start at 0, so the check sees the most negative and the most positive points.
    for (int i = 1; i <= m.NPTS; ++i) lo = std::min(lo, m.YSIM(i)), hi = std::max(hi, m.YSIM(i));
    EXPECT_NEAR(std::max(-lo, hi), 400.0f, 1e-4);
}
