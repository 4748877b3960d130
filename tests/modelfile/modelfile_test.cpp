// Model files: the reader's checks, the writer's round trip, nuclear data,
// and the parameter file as a model simulating to the bit.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "modelfile/isotopes.hpp"
#include "modelfile/modelfile.hpp"
#include "powderfit/modelfile.hpp"
#include "testutil.hpp"
#include "textio/errors.hpp"

namespace {

const std::string kSpectrum = "[[spectrum]]\nfrequency = 9.5\nfield = [3300.0, 3400.0]\npoints = 64\n";

std::string readError(const std::string& text) {
    try {
        pf::mf::parseModel(text, "m.toml");
    } catch (const pf::TextError& e) {
        return e.what();
    }
    return "";
}

// Each bad file is refused with one message naming the key and its line.
TEST(ModelFileReader, RefusesABadFileNamingTheKeyAndItsLine) {
    const std::string sp = "[[species]]\ng = 2.0\nlw_gauss = 5.0\n";  // lines 5 to 7 after kSpectrum
    const struct {
        std::string text, expected;
    } cases[] = {
        {kSpectrum + sp + "colour = 1\n", "m.toml:8: key 'species.colour': unknown key"},  // unknown key
        {kSpectrum + "[[species]]\ng = [2.0, 2.1, 2.2, 2.3]\nlw_gauss = 5.0\n",
         "m.toml:6: key 'species.g': expected a number, [perp, par] or [x, y, z]"},  // four g values
        {kSpectrum + sp + "[[species.nucleus]]\nspin = 1\nA = \"10\"\n",
         "m.toml:10: key 'species.nucleus.A'"},  // A not a number
        {kSpectrum + "[[species]]\ng = 2.0\nlw_gauss = [5.0, 6.0, 7.0]\n",
         "m.toml:7: key 'species.lw_gauss': expected a number or [perp, par]"},  // a width cannot be rhombic
        {kSpectrum + sp + "[[species.nucleus]]\nspin = 1\ncount = 0\nA = 10\n",
         "m.toml:10: key 'species.nucleus.count': expected a whole number from 1"},  // count 0
        {kSpectrum + sp + "[[species.nucleus]]\nisotope = \"15Cu\"\nA = 10\n",
         "m.toml:9: key 'species.nucleus.isotope': unknown isotope \"15Cu\""},  // no such isotope
        {kSpectrum + sp + "name = \"X\"\n[[species]]\nname = \"X\"\ng = 2.0\nlw_gauss = 1.0\n",
         "m.toml:10: key 'species.name': the name \"X\" is used twice"},  // two species, one name
        {"[[spectrum]]\nname = \"A\"\nfrequency = 9.5\nfield = [1.0, 2.0]\npoints = 2\n[[species]]\nname = \"A\"\ng = 2.0\n"
         "lw_gauss = 1.0\n",
         "m.toml:7: key 'species.name': the name \"A\" is used twice (spectra and species share"},  // shared namespace
        {kSpectrum + sp + "[[species.nucleus]]\nisotope = \"14N\"\nA = 1\n[[species.nucleus]]\nisotope = \"14N\"\nA = 2\n",
         "m.toml:11: key 'species.nucleus.name': the name \"14N\" is used twice"},  // isotope key as default name
        {kSpectrum + sp + "[vary]\n\"1.g_par\" = [2.0, 2.1]\n",
         "m.toml:9: key 'vary.1.g_par': species \"1\" has no parameter \"g_par\""},  // path against the form given
        {kSpectrum + sp + "[vary]\n\"9.g\" = true\n", "m.toml:9: key 'vary.9.g': \"9\" in \"9.g\" names no"},  // no owner
        {kSpectrum + sp + "[tie]\n\"1.weight\" = \"2 * 1.lw_gaus\"\n",
         "m.toml:9: key 'tie.1.weight': species \"1\" has no parameter \"lw_gaus\""},  // path inside an expression
        {"[[spectrum]]\nfrequency = 9.5\nfield = [3300.0, 3400.0]\npoints = 1\n" + sp,
         "m.toml:4: key 'spectrum.points': expected a whole number from 2 to 65536"},  // one point
        {"[[spectrum]]\nfield = [3300.0, 3400.0]\npoints = 10\n" + sp,
         "m.toml:1: key 'spectrum.frequency': a spectrum needs its frequency"},  // no frequency
        {kSpectrum + "[[species]]\ng = 2.0\n", "m.toml:5: key 'species.lw_gauss': a species needs a line width"},  // no width
        {kSpectrum + "[[species]]\ng = [2.0, -2.1]\nlw_gauss = 1.0\n",
         "m.toml:6: key 'species.g': g values are > 0, not -2.1"},  // negative g
        {kSpectrum + sp + "theta_code = 2\n[[species.nucleus]]\nspin = 1\nA = [1, 2, 3]\n",
         "key 'species.phi_points': a rhombic species on the parameter file's grid needs phi_points"},  // legacy rule
        {kSpectrum + sp + "[[species.nucleus]]\nspin = 0.7\nA = 1\n",
         "m.toml:9: key 'species.nucleus.spin': expected a whole or half-whole spin"},  // spin 0.7
        {kSpectrum + "[[species]]\nweight = 7.7e63\ng = 2.0\nlw_gauss = 5.0\n",
         "m.toml:6: key 'species.weight': expected a number of magnitude at most 1e15"},  // inf in single precision
        {kSpectrum + "measured = \"t.txt\"\nnoise_window = [3310.0]\n" + sp,
         "m.toml:6: key 'spectrum.noise_window': expected field ranges [lo, hi] in gauss"},  // half a range
        {kSpectrum + "measured = \"t.txt\"\nnoise_window = []\n" + sp,
         "m.toml:6: key 'spectrum.noise_window': expected a field range [lo, hi] or a list of them"},  // no range
        {kSpectrum + "measured = \"t.txt\"\nnoise_window = [[3300.0, 3310.0], [3390.0, 3380.0]]\n" + sp,
         "m.toml:6: key 'spectrum.noise_window': a field range needs lo < hi"},  // second range reversed
        {kSpectrum + "measured = \"t.txt\"\nnoise_window = \"ends\"\n" + sp,
         "m.toml:6: key 'spectrum.noise_window': expected a field range [lo, hi] or a list of them"},  // not an array
        {kSpectrum + "measured = \"t.txt\"\nnoise = 0.5\nnoise_window = [3300.0, 3310.0]\n" + sp,
         "m.toml:7: key 'spectrum.noise_window': give noise or noise_window, not both"},  // the two contradict
        {kSpectrum + "noise_window = [3300.0, 3310.0]\n" + sp,
         "m.toml:5: key 'spectrum.noise_window': a noise window is read from the measured file: give measured too"},  // nothing to read
    };
    for (const auto& c : cases) {
        const std::string got = readError(c.text);
        EXPECT_NE(got.find(c.expected), std::string::npos) << "expected: " << c.expected << "\ngot: " << got;
    }
}

// Paths name parameters by the form each value was given in; a spectrum and
// a species may share the default name "1" and each keeps its own parameters.
TEST(ModelFileReader, PathsFollowTheFormsGiven) {
    const pf::mf::Model m = pf::mf::parseModel(
        kSpectrum + "[[species]]\ng = [2.0, 2.1]\nlw_gauss = 5.0\nlw_lorentz = [1.0, 2.0]\n"
                    "[[species.nucleus]]\nisotope = \"14N\"\nA = [1.0, 2.0, 3.0]\nA_strain = 0.5\n",
        "m.toml");
    const struct {
        const char* path;
        bool ok;
    } cases[] = {
        {"1.g_perp", true},          // axial g
        {"1.g", false},              // not the scalar form
        {"1.g_x", false},            // nor the rhombic one
        {"1.lw_gauss", true},        // a scalar width
        {"1.lw_lorentz_par", true},  // an axial one
        {"1.14N.A_y", true},         // rhombic A
        {"1.14N.A_strain", true},    // a scalar strain
        {"1.14N.lw_m_c", true},      // always there
        {"1.offset", true},          // the spectrum "1" beside the species "1"
        {"1.15N.A_x", false},        // no such nucleus
        {"1.14N.A_x.y", false},      // too many parts
    };
    for (const auto& c : cases) EXPECT_EQ(pf::mf::pathProblem(m, c.path).empty(), c.ok) << c.path << ": " << pf::mf::pathProblem(m, c.path);
}

// Every key the writer knows, odd doubles and all forms, survive write -> read.
TEST(ModelFileWriter, WriteThenReadKeepsEveryValue) {
    const std::string text = R"([[spectrum]]
name = "X"
frequency = 9.4871234567890123
field = [3300.0, 3460.5]
points = 4096
noise = 0.25
harmonic = 2
modulation = 1.5
phase = -3.0
offset = 0.1
measured = "data \"one\".txt"
baseline = 2
scale = "max"
mask = [[3310.0, 3320.0], [3400.0, 3401.0]]

[[spectrum]]
frequency = 34.0
centre = 12000.0
sweep = 400.0
points = 300

[[spectrum]]
name = "W"
frequency = 9.5
measured = "w.txt"
noise = 0.0
noise_window = [2800.0, 2850.5]

[[species]]
name = "Cu"
weight = 0.30000000000000004
g = [2.0023193043617, 2.27]
lw_gauss = [8.0, 9.0]
lw_lorentz = 0.5
g_strain = [0.004, 0.012]

[[species.nucleus]]
isotope = "Cu"
count = 1
A = [15.0, 170.0]
Q = 2.0
A_strain = [0.0, 10.0]
lw_m = [0.5, -0.25]

[[species.nucleus]]
name = "N"
spin = 1.0
count = 4
A = 12.0

[[species]]
name = "R"
g = [2.009, 2.006, 2.002]
lw_lorentz = 1.0
theta_code = 7
phi_points = 12

[vary]
"Cu.g_par" = [2.2, 2.35]
"Cu.Cu.A_par" = [-inf, 200.0]
"X.offset" = true

[tie]
"R.weight" = "2 * (Cu.weight + 1e-3) - -1"

[fit]
seed = 7
search = "random"
starts = 16
method = "lm"
)";
    const pf::mf::Model a = pf::mf::parseModel(text, "a.toml");
    const std::string written = pf::mf::modelText(a);
    const pf::mf::Model b = pf::mf::parseModel(written, "b.toml");
    EXPECT_EQ(pf::mf::modelText(b), written);
    EXPECT_EQ(b.spectra[0].frequency, 9.4871234567890123);
    EXPECT_EQ(b.spectra[0].measured, "data \"one\".txt");
    EXPECT_EQ(b.spectra[1].sweep, 400.0);
    EXPECT_EQ(b.spectra[2].noise, 0.0);
    EXPECT_EQ(b.spectra[2].noise_window, (std::vector<std::array<double, 2>>{{2800.0, 2850.5}}));  // one range, alone
    EXPECT_EQ(b.spectra[0].mask, (std::vector<std::array<double, 2>>{{3310.0, 3320.0}, {3400.0, 3401.0}}));
    EXPECT_EQ(b.species[0].weight, 0.30000000000000004);
    EXPECT_EQ(b.species[0].g.v, (std::vector<double>{2.0023193043617, 2.27}));
    EXPECT_EQ(b.species[0].nuclei[0].name, "Cu");
    EXPECT_EQ(b.species[0].nuclei[1].count, 4);
    EXPECT_EQ(b.species[1].theta_code, 7);
    ASSERT_EQ(b.vary.size(), 3u);
    EXPECT_EQ(b.vary[0].path, "Cu.g_par");  // file order
    EXPECT_EQ((*b.vary[1].bounds)[0], -INFINITY);
    EXPECT_FALSE(b.vary[2].bounds);
    EXPECT_EQ(b.tie[0].expression, "2 * (Cu.weight + 1e-3) - -1");
    EXPECT_EQ(b.fit.starts, 16);
    EXPECT_EQ(b.fit.method, "lm");
}

// Spin and g_n from the table; an element expands to its magnetic isotopes
// (values typed here from the published table).
TEST(ModelFileIsotopes, AnIsotopeGivesItsSpinAndAnElementItsMixture) {
    std::string why;
    const auto n14 = pf::mf::isotopesOf("14N", why);
    ASSERT_EQ(n14.size(), 1u);
    EXPECT_EQ(n14[0].spin, 1.0);
    EXPECT_EQ(n14[0].abundance, 1.0);
    const auto cu = pf::mf::isotopesOf("Cu", why);
    ASSERT_EQ(cu.size(), 2u);
    EXPECT_DOUBLE_EQ(cu[0].abundance, 0.6917);
    EXPECT_DOUBLE_EQ(cu[0].scale, 1.0);
    EXPECT_DOUBLE_EQ(cu[1].abundance, 0.3083);
    EXPECT_DOUBLE_EQ(cu[1].scale, 1.5878 / 1.4824);
    const auto h = pf::mf::isotopesOf("H", why);  // 1H and 2H
    ASSERT_EQ(h.size(), 2u);
    EXPECT_DOUBLE_EQ(h[1].scale, 0.8574382 / 5.58569468);
    EXPECT_TRUE(pf::mf::isotopesOf("Xx", why).empty());
    EXPECT_NE(why.find("unknown isotope"), std::string::npos);
}

// The examples and golden cases: parameter file -> model file text -> read
// -> simulate gives the parameter file's own spectrum, bit for bit.
TEST(ModelFileLegacy, EveryExampleSimulatesToTheBitThroughItsModelFile) {
    int seen = 0;
    for (const auto& e : std::filesystem::directory_iterator(POWDERFIT_EXAMPLES)) {
        if (e.path().extension() != ".par") continue;
        ++seen;
        const std::string name = e.path().string();
        powderfit::Model par = powderfit::Model::read(name);
        std::vector<float> field(static_cast<std::size_t>(par.points())), want(field.size());
        par.simulate(field, want);
        pft::TempDir dir;
        powderfit::ModelFile::read(name).write(dir.path("m.toml").string());
        const powderfit::ModelFile mf = powderfit::ModelFile::read(dir.path("m.toml").string());
        std::string why;
        ASSERT_TRUE(mf.parameterFileEngine(0, &why)) << name << ": " << why;
        const powderfit::SimulatedSpectrum got = mf.simulate(0);
        ASSERT_EQ(got.intensity.size(), want.size()) << name;
        for (std::size_t i = 0; i < want.size(); ++i) {
            ASSERT_EQ(got.field[i], static_cast<double>(field[i])) << name << " point " << i;
            ASSERT_EQ(got.intensity[i], static_cast<double>(want[i])) << name << " point " << i;
        }
        // Written again, the model file is the same text: nothing drifts.
        EXPECT_EQ(mf.text(), powderfit::ModelFile::read(name).text()) << name;
    }
    EXPECT_GE(seen, 6);
}

// What keeps a model off the parameter file's simulation, one reason each.
TEST(ModelFileLegacy, AModelBeyondTheParameterFileGoesToTheEngine) {
    const std::string base = "[[spectrum]]\nfrequency = 9.5\ncentre = 3350.0\nsweep = 100.0\npoints = 256\n";
    const std::string species = "[[species]]\ng = 2.0\nlw_gauss = 5.0\ntheta_code = 2\n";
    const struct {
        std::string text, reason;
    } cases[] = {
        {base + species, ""},                                                               // the parameter file's model
        {base + "[[species]]\ng = 2.0\nlw_gauss = 5.0\n", "has no theta_code"},             // converged grid asked for
        {"[[spectrum]]\nfrequency = 9.5\nfield = [3300.0, 3400.0]\npoints = 256\n" + species, "no centre and sweep"},
        {base + "offset = 1.0\n" + species, "modulation, phase or offset"},                  // a new spectrum key
        {base + species + "lw_lorentz = 1.0\n", "Voigt"},                                    // two line shapes
        {base + species + "[[species.nucleus]]\nisotope = \"Cu\"\nA = 10\n", "isotope mixture"},  // natural copper
        {base + species + "[[species.nucleus]]\nisotope = \"1H\"\ncount = 6\nA = 1\n", "more than 5 nuclei"},
        {base + species + "[[species.nucleus]]\nisotope = \"1H\"\ncount = 2\nA = 1\n", ""},  // count within the limit
    };
    for (const auto& c : cases) {
        const powderfit::ModelFile m = powderfit::ModelFile::fromText(c.text, "m.toml");
        std::string why;
        EXPECT_EQ(m.parameterFileEngine(0, &why), c.reason.empty()) << c.text;
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
}

// count = n equals listing the nucleus n times, on the parameter file's path bit for bit.
TEST(ModelFileLegacy, ACountEqualsTheListingToTheBit) {
    const std::string head = "[[spectrum]]\nfrequency = 9.5\ncentre = 3380.0\nsweep = 120.0\npoints = 512\n"
                             "[[species]]\ng = [2.003, 2.008]\nlw_lorentz = 1.2\ntheta_code = 3\n";
    const auto counted = powderfit::ModelFile::fromText(head + "[[species.nucleus]]\nisotope = \"1H\"\ncount = 3\nA = [5.0, 7.0]\n", "a.toml").simulate(0);
    std::string listed = head;
    for (int i = 0; i < 3; ++i) listed += "[[species.nucleus]]\nname = \"H" + std::to_string(i) + "\"\nisotope = \"1H\"\nA = [5.0, 7.0]\n";
    EXPECT_EQ(counted.intensity, powderfit::ModelFile::fromText(listed, "b.toml").simulate(0).intensity);
    EXPECT_TRUE(counted.parameterFileEngine);
}

// Natural copper equals the explicit isotopologues: one species per isotope,
// weighted by abundance, A scaled by the ratio of nuclear g factors (typed
// here from the table).
TEST(ModelFileEngine, NaturalCopperEqualsItsIsotopologuesListed) {
    const std::string sp = "[[spectrum]]\nfrequency = 9.5\nfield = [2700.0, 3500.0]\npoints = 1024\n";
    const std::string natural = sp + "[[species]]\ng = [2.05, 2.25]\nlw_gauss = 15.0\n"
                                     "[[species.nucleus]]\nisotope = \"Cu\"\nA = [20.0, 180.0]\n";
    const double r = 1.5878 / 1.4824;
    char listed[600];
    std::snprintf(listed, sizeof listed,
                  "%s[[species]]\nname = \"a\"\nweight = 0.6917\ng = [2.05, 2.25]\nlw_gauss = 15.0\n"
                  "[[species.nucleus]]\nspin = 1.5\nA = [20.0, 180.0]\n"
                  "[[species]]\nname = \"b\"\nweight = 0.3083\ng = [2.05, 2.25]\nlw_gauss = 15.0\n"
                  "[[species.nucleus]]\nspin = 1.5\nA = [%.17g, %.17g]\n",
                  sp.c_str(), 20.0 * r, 180.0 * r);
    const auto a = powderfit::ModelFile::fromText(natural, "a.toml").simulate(0);
    const auto b = powderfit::ModelFile::fromText(listed, "b.toml").simulate(0);
    EXPECT_FALSE(a.parameterFileEngine);
    double big = 0, diff = 0;
    for (std::size_t i = 0; i < a.intensity.size(); ++i) {
        big = std::max(big, std::fabs(b.intensity[i]));
        diff = std::max(diff, std::fabs(a.intensity[i] - b.intensity[i]));
    }
    EXPECT_GT(big, 0);
    EXPECT_LT(diff, 2.5e-3 * big);
}

// Two spectra from one species, each on its own axis and frequency: an
// isotropic line crosses zero at 714.4844 G x f / g on each.
TEST(ModelFileEngine, EachSpectrumHasItsOwnAxisAndFrequency) {
    const std::string text = "[[spectrum]]\nname = \"X\"\nfrequency = 9.5\nfield = [3350.0, 3430.0]\npoints = 801\n"
                             "[[spectrum]]\nname = \"Q\"\nfrequency = 34.0\nfield = [12080.0, 12200.0]\npoints = 301\n"
                             "[[species]]\ng = 2.0036\nlw_gauss = 4.0\n";
    const auto spectra = powderfit::ModelFile::fromText(text, "m.toml").simulate();
    ASSERT_EQ(spectra.size(), 2u);
    const double freq[] = {9.5, 34.0}, first[] = {3350.0, 12080.0}, last[] = {3430.0, 12200.0};
    const std::size_t points[] = {801, 301};
    for (std::size_t k = 0; k < 2; ++k) {
        const auto& s = spectra[k];
        ASSERT_EQ(s.field.size(), points[k]);
        EXPECT_EQ(s.field.front(), first[k]);
        EXPECT_EQ(s.field.back(), last[k]);
        const double centre = 714.4844 * freq[k] / 2.0036;
        // The first-derivative line: positive below, negative above; the zero between.
        std::size_t top = 0, bottom = 0;
        for (std::size_t i = 0; i < s.intensity.size(); ++i) {
            if (s.intensity[i] > s.intensity[top]) top = i;
            if (s.intensity[i] < s.intensity[bottom]) bottom = i;
        }
        EXPECT_NEAR(0.5 * (s.field[top] + s.field[bottom]), centre, 0.5) << s.name;
        EXPECT_NEAR(s.field[bottom] - s.field[top], 4.0, 0.5) << s.name;  // peak to peak
    }
}

}  // namespace
