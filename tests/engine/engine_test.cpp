// The model-file powder engine against references written here.
#include "engine/engine.hpp"

#include <gtest/gtest.h>

namespace pf::engine {
namespace {

TEST(Engine, ASpeciesWithoutWidthIsAProblem) {
    Spectrum sp;
    sp.field = {3300.0, 3400.0};
    Species s;
    EXPECT_NE(problem(sp, s), "");
    s.lw_gauss = {5.0, 5.0};
    EXPECT_EQ(problem(sp, s), "");
}

}  // namespace
}  // namespace pf::engine
