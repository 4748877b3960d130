// Parameters by path and the ties: values set through paths reach the
// engine, expressions follow arithmetic's rules and their dependency order,
// and a bad tie is refused naming its file, line and key.
#include <gtest/gtest.h>

#include <cmath>

#include "modelfile/modelfile.hpp"
#include "modelfile/paths.hpp"
#include "textio/errors.hpp"

namespace {

const std::string kModel =
    "[[spectrum]]\nname = \"X\"\nfrequency = 9.5\nfield = [2600.0, 3600.0]\npoints = 64\n"  // lines 1-5
    "[[species]]\nname = \"Cu\"\ng = [2.06, 2.27]\nlw_gauss = 10.0\n"                      // lines 6-9
    "[[species.nucleus]]\nname = \"a\"\nisotope = \"63Cu\"\nA = [15.0, 170.0]\n"            // lines 10-13
    "[[species.nucleus]]\nname = \"b\"\nisotope = \"65Cu\"\nA = [16.0, 182.0]\n"            // lines 14-17
    "[[species]]\nname = \"R\"\ng = [2.003, 2.004, 2.005]\nlw_lorentz = 1.0\n";            // lines 18-21

// Every path resolves to the value it names by the form given; the engine's
// view follows what is set through the path.
TEST(ModelFilePaths, APathSetsTheValueItNamesAndTheEngineSeesIt) {
    pf::mf::Model m = pf::mf::parseModel(kModel, "m.toml");
    const struct {
        const char* path;
        double was;
    } cases[] = {
        {"Cu.g_perp", 2.06},    // axial g, first value
        {"Cu.g_par", 2.27},     // axial g, second value
        {"Cu.a.A_par", 170.0},  // a nucleus' coupling
        {"Cu.b.A_perp", 16.0},  // the second nucleus, not the first
        {"R.g_y", 2.004},       // rhombic g
        {"R.lw_lorentz", 1.0},  // a scalar width has no suffix
        {"Cu.weight", 1.0},     // the default weight
        {"X.offset", 0.0},      // a spectrum's parameter
        {"Cu.g_strain", 0.0},   // a strain not given is the scalar 0
    };
    for (const auto& c : cases) {
        double* v = pf::mf::parameter(m, c.path);
        ASSERT_NE(v, nullptr) << c.path;
        EXPECT_EQ(*v, c.was) << c.path;
    }
    EXPECT_EQ(pf::mf::parameter(m, "Cu.g"), nullptr);        // g was given as [perp, par]
    EXPECT_EQ(pf::mf::parameter(m, "Cu.c.A_par"), nullptr);  // no nucleus c
    *pf::mf::parameter(m, "Cu.g_par") = 2.3;
    *pf::mf::parameter(m, "Cu.b.A_perp") = 21.0;
    *pf::mf::parameter(m, "R.g_y") = 2.01;
    std::vector<pf::engine::Species> e = pf::mf::engineSpecies(m);
    e[0].g = {0, 0, 0};
    pf::mf::refreshEngine(m, e);
    EXPECT_EQ(e[0].g[2], 2.3);
    EXPECT_EQ(e[0].g[0], 2.06);
    EXPECT_EQ(e[0].nuclei[1].A[0], 21.0);
    EXPECT_EQ(e[0].nuclei[1].A[1], 21.0);  // [perp, par]: x and y move together
    EXPECT_EQ(e[1].g[1], 2.01);
}

// The expressions' arithmetic against values worked out here: precedence,
// unary minus, parentheses, numbers with exponents, chains of ties.
TEST(ModelFilePaths, TiesFollowArithmeticAndTheirDependencies) {
    const struct {
        std::string ties;
        const char* path;
        double expected;
    } cases[] = {
        {"\"Cu.b.A_par\" = \"Cu.a.A_par * 1.0711\"", "Cu.b.A_par", 170.0 * 1.0711},  // 65Cu/63Cu by g_n
        {"\"Cu.g_par\" = \"Cu.g_perp\"", "Cu.g_par", 2.06},                          // an isotropic g
        {"\"Cu.weight\" = \"2 + 3 * 4 - 6 / (1 + 2)\"", "Cu.weight", 12.0},          // precedence
        {"\"Cu.weight\" = \"-(2 - 5) * -2\"", "Cu.weight", -6.0},                    // unary minus
        {"\"Cu.weight\" = \"8 / 4 / 2\"", "Cu.weight", 1.0},                         // left to right
        {"\"Cu.weight\" = \"1.5e1 - 2.5E-1\"", "Cu.weight", 14.75},                  // exponents
        {"\"R.g_z\" = \"Cu.g_par\"\n\"Cu.g_par\" = \"Cu.g_perp + 0.1\"", "R.g_z", 2.16},  // a tie of a tie, listed first
    };
    for (const auto& c : cases) {
        pf::mf::Model m = pf::mf::parseModel(kModel + "[tie]\n" + c.ties + "\n", "m.toml");
        pf::mf::Ties ties(m);
        ASSERT_TRUE(ties.apply()) << c.ties;
        EXPECT_NEAR(*pf::mf::parameter(m, c.path), c.expected, 1e-12) << c.ties;
    }
}

// A bad tie or vary is refused with the file, the line and the key.
TEST(ModelFilePaths, ABadTieIsRefusedNamingFileLineAndKey) {
    const struct {
        std::string table, expected;
    } cases[] = {
        {"[tie]\n\"Cu.g_par\" = \"Cu.g_prep\"\n", "m.toml:23: key 'tie.Cu.g_par': species \"Cu\" has no parameter \"g_prep\""},  // unknown path
        {"[tie]\n\"Cu.g_par\" = \"R.g_x\"\n\"R.g_x\" = \"Cu.g_par * 1\"\n", "key 'tie.Cu.g_par': a cycle of ties: Cu.g_par -> R.g_x -> Cu.g_par"},  // cycle
        {"[tie]\n\"Cu.g_par\" = \"Cu.g_par + 1\"\n", "m.toml:23: key 'tie.Cu.g_par': the expression names the tied parameter itself"},  // self
        {"[vary]\n\"Cu.g_par\" = [2.2, 2.3]\n[tie]\n\"Cu.g_par\" = \"Cu.g_perp\"\n", "m.toml:25: key 'tie.Cu.g_par': a tied parameter cannot also vary"},  // both
        {"[tie]\n\"Cu.g_par\" = \"(Cu.g_perp + 1\"\n", "m.toml:23: key 'tie.Cu.g_par': unbalanced '('"},  // parenthesis
        {"[tie]\n\"Cu.g_par\" = \"Cu.g_perp *\"\n", "m.toml:23: key 'tie.Cu.g_par': the expression ends without a value"},  // dangling operator
        {"[tie]\n\"Cu.g_par\" = \"Cu.g_perp ^ 2\"\n", "m.toml:23: key 'tie.Cu.g_par': unexpected character '^'"},  // no powers
        {"[vary]\n\"Cu.g_par\" = [2.3, 2.2]\n", "m.toml:23: key 'vary.Cu.g_par': expected low < high"},  // bounds reversed
        {"[vary]\n\"Cu.a.A\" = true\n", "m.toml:23: key 'vary.Cu.a.A': nucleus \"a\" of species \"Cu\" has no parameter \"A\""},  // by the form
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            pf::mf::Model m = pf::mf::parseModel(kModel + c.table, "m.toml");
            pf::mf::Ties ties(m);
        } catch (const pf::TextError& e) {
            got = e.what();
        }
        EXPECT_NE(got.find(c.expected), std::string::npos) << "expected: " << c.expected << "\ngot: " << got;
    }
}

// A division by zero is found when the tie is evaluated, and named.
TEST(ModelFilePaths, ADivisionByZeroAtEvaluationNamesTheTie) {
    pf::mf::Model m = pf::mf::parseModel(kModel + "[tie]\n\"Cu.weight\" = \"1 / X.offset\"\n", "m.toml");
    pf::mf::Ties ties(m);
    std::string why;
    EXPECT_FALSE(ties.apply(&why));
    EXPECT_EQ(why, "*ERR* m.toml:23: key 'tie.Cu.weight': division by zero in \"1 / X.offset\"");
    *pf::mf::parameter(m, "X.offset") = 4.0;
    ASSERT_TRUE(ties.apply());
    EXPECT_EQ(*pf::mf::parameter(m, "Cu.weight"), 0.25);
}

}  // namespace
