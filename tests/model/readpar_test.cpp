/*
 * Tests READPAR on parameter files written by ParFile into a temporary folder: the model fields it
 * fills, the defaults that replace settings outside their ranges, the TextError it throws, and the
 * warnings it collects. The line numbers in expected messages follow the layout that ParFile::text
 * writes: 3 to 5 for the file names, 6 for load, 8 to 11 for the fit settings, 13 to 16 for the
 * spectrometer, points, harmonic and species count. Each species block then takes eight lines from
 * 17, with its nucleus lines after them.
 */
#include <gtest/gtest.h>

#include "model/parfile.hpp"
#include "model/readpar.hpp"
#include "testutil.hpp"
#include "textio/errors.hpp"

using namespace pf;

namespace {

// The folder and the model live and die together, so the written file exists for as long as the
// read that uses it.
struct Loaded {
    pft::TempDir dir;
    Model m;
};

// The name is padded by blankName before READPAR opens it; a TextError thrown by the read reaches
// the caller.
void load(Loaded& l, const std::string& text) {
    l.m.PARFILE = blankName(l.dir.file("run.par", text));
    READPAR(l.m);
}

// Gives the message of a TextError, or an empty string when the file reads cleanly; other
// exceptions are not caught.
std::string errorOf(const std::string& text) {
    Loaded l;
    try {
        load(l, text);
    } catch (const TextError& e) {
        return e.what();
    }
    return "";
}

// A default ParFile has no species blocks; resizing adds one default block, so the written species
// count is 1.
pft::ParFile oneSpecies() {
    pft::ParFile p;
    p.species.resize(1);
    return p;
}

}  // namespace

// Member pointers let one loop set any run setting and read the model field it lands in. A value
// outside its range takes the default rather than the nearest limit: a maxit of 20 or 999 gives
// 500, and an npts of 127, 513 or 1024 gives 128. A harmonic of 2 stores IHARM 1, and any other
// value stores 0.
TEST(ReadPar, LimitsAndFlagsTakeDefaultsOutsideTheirRanges) {
    struct C {
        std::string pft::ParFile::*field;
        std::string value;
        std::int32_t Model::*target;
        std::int32_t want;
    } cases[] = {
        {&pft::ParFile::maxit, "20", &Model::MAXIT, 500},   {&pft::ParFile::maxit, "21", &Model::MAXIT, 21},
        {&pft::ParFile::maxit, "998", &Model::MAXIT, 998},  {&pft::ParFile::maxit, "999", &Model::MAXIT, 500},
        {&pft::ParFile::maxit, ",,", &Model::MAXIT, 500},  // a null value counts as 0
        {&pft::ParFile::restarts, "-1", &Model::NRESTART, 1}, {&pft::ParFile::restarts, "0", &Model::NRESTART, 0},
        {&pft::ParFile::restarts, "9", &Model::NRESTART, 9},  {&pft::ParFile::restarts, "10", &Model::NRESTART, 1},
        {&pft::ParFile::restarts, ",,", &Model::NRESTART, 0},
        {&pft::ParFile::npts, "127", &Model::NPTS, 128},  {&pft::ParFile::npts, "128", &Model::NPTS, 128},
        {&pft::ParFile::npts, "512", &Model::NPTS, 512},  {&pft::ParFile::npts, "513", &Model::NPTS, 128},
        {&pft::ParFile::npts, "1024", &Model::NPTS, 128},
        {&pft::ParFile::harm, "2", &Model::IHARM, 1},  {&pft::ParFile::harm, "1", &Model::IHARM, 0},
        {&pft::ParFile::harm, "0", &Model::IHARM, 0},  {&pft::ParFile::harm, "3", &Model::IHARM, 0},
        {&pft::ParFile::load, "1", &Model::ILOAD, 1},  {&pft::ParFile::load, "2", &Model::ILOAD, 0},
        {&pft::ParFile::load, "-1", &Model::ILOAD, 0}, {&pft::ParFile::load, "/", &Model::ILOAD, 0},
        {&pft::ParFile::opt, "1", &Model::IOPT, 1},    {&pft::ParFile::opt, "0", &Model::IOPT, 0},
    };
    // Every case starts from a fresh one-species file and its own folder, so earlier cases cannot
    // leak into later ones.
    for (const auto& c : cases) {
        pft::ParFile p = oneSpecies();
        p.*c.field = c.value;
        Loaded l;
        load(l, p.text());
        EXPECT_EQ(l.m.*c.target, c.want) << c.value;
    }
}

// The g values are stored as 100 times (g - 2), so 2.0, 1.95 and 2.5 give 0, -5 and 50. A spin is
// stored doubled and truncated: 0.5 gives 1, 3.5 gives 7 and 0.74 gives 1. Out-of-range fit flags
// such as 2 and -1 are stored as written.
TEST(ReadPar, FillsNamesSettingsSpeciesAndNuclei) {
    pft::ParFile p;
    p.exp = "data/exp file.txt";
    p.ftol = "-0.5";
    // The commas separate the values, and the empty field between the last two leaves the sweep at
    // 0.
    p.spectro = "9.1,3300,,";  // a null sweep keeps 0
    pft::ParFile::Species a;
    a.itheta = "2";
    a.nphi = "5";
    a.shape = "-1";
    a.intensity = "2.5 1";
    a.widths = "1.5 1 4 2";
    a.g = "2.0 0 1.95 1 2.5 -1";
    a.nuclei = {"0.5 10 1 0 0 20 1 0.5 0", "3.5 1 0 2 0 3 0 4 1", "0.74 0 0 0 0 0 0 0 0"};
    pft::ParFile::Species b;
    p.species = {a, b};
    Loaded l;
    load(l, p.text());
    Model& m = l.m;
    EXPECT_EQ(m.EXPFILE, blankName("data/exp file.txt"));
    EXPECT_EQ(m.SIMFILE, blankName("sim.txt"));
    EXPECT_EQ(m.FTOL, -0.5f);
    EXPECT_EQ(m.FREQ, 9.1f);
    EXPECT_EQ(m.HCENT, 3300.0f);
    EXPECT_EQ(m.HSWEEP, 0.0f);
    EXPECT_EQ(m.NSPEC, 2);
    EXPECT_EQ(m.ITHETA(1), 2);
    EXPECT_EQ(m.NPHI(1), 5);
    EXPECT_EQ(m.ILSHAPE(1), -1);
    EXPECT_EQ(m.NNUC(1), 3);
    EXPECT_EQ(m.X(1, 1), 2.5f);
    EXPECT_EQ(m.IFIT(1, 1), 1);
    EXPECT_EQ(m.X(1, 3), 4.0f);
    EXPECT_EQ(m.IFIT(1, 3), 2);
    EXPECT_EQ(m.X(1, 4), 0.0f);              // g = 2.0
    EXPECT_NEAR(m.X(1, 5), -5.0f, 1e-4);     // g = 1.95
    EXPECT_EQ(m.X(1, 6), 50.0f);             // g = 2.5
    EXPECT_EQ(m.IFIT(1, 6), -1);
    EXPECT_EQ(m.ISPIN2(1, 1), 1);
    EXPECT_EQ(m.ISPIN2(1, 2), 7);
    EXPECT_EQ(m.ISPIN2(1, 3), 1);  // 0.74 truncates
    // Each nucleus takes four columns from 7 (A_x, A_y, A_z, Q), so nucleus 2's Q of 4 with flag 1
    // is column 14.
    EXPECT_EQ(m.X(1, 7), 10.0f);
    EXPECT_EQ(m.X(1, 9), 20.0f);
    EXPECT_EQ(m.X(1, 10), 0.5f);
    EXPECT_EQ(m.X(1, 14), 4.0f);
    EXPECT_EQ(m.IFIT(1, 14), 1);
    EXPECT_EQ(m.X(1, 19), 0.0f);
    EXPECT_EQ(m.X(2, 2), 3.0f);
    EXPECT_EQ(m.NNUC(2), 0);
    for (int c = 7; c <= 27; ++c) EXPECT_EQ(m.X(2, c), 0.0f);
    // 6 + 4 * 3 = 18 used columns of species 1; the rest stay 0
    for (int c = 19; c <= 27; ++c) EXPECT_EQ(m.X(1, c), 0.0f);
}

TEST(ReadPar, RefusesCountsBeyondTheTablesAtOnce) {
    pft::ParFile p = oneSpecies();
    p.nspec = "8";
    std::string e = errorOf(p.text());
    EXPECT_NE(e.find("run.par, line 16: number of species is 8; at most 7 are allowed"), std::string::npos) << e;

    pft::ParFile q = oneSpecies();
    q.species[0].nuclei.assign(6, "0.5 1 0 0 0 1 0 0 0");
    e = errorOf(q.text());
    EXPECT_NE(e.find("line 21: species 1 has 6 nuclei; at most 5 are allowed"), std::string::npos) << e;
}

// The first four files are malformed in turn: a decimal in an integer field, a label without
// quotes, a file cut off before the widths line, and a spin too large. A blank file name also
// throws.
TEST(ReadPar, MalformedFilesEndWithTheTextLayerDiagnostic) {
    pft::ParFile p = oneSpecies();
    p.npts = "512.0";
    EXPECT_NE(errorOf(p.text()).find("line 14: an integer was expected and '512.0' was found"), std::string::npos);

    std::string unquoted = oneSpecies().text();
    unquoted.replace(unquoted.find("'Opt'"), 5, "Opt");
    EXPECT_NE(errorOf(unquoted).find("line 8: a quoted text was expected"), std::string::npos);

    std::string truncated = oneSpecies().text();
    // The file is cut just before the 'Widths' label, so the reader runs out of text partway
    // through the first species.
    truncated.resize(truncated.find("'Widths'"));
    EXPECT_NE(errorOf(truncated).find("unexpected end of file"), std::string::npos);

    pft::ParFile s = oneSpecies();
    s.species[0].nuclei = {"1e10 1 0 0 0 1 0 0 0"};
    EXPECT_NE(errorOf(s.text()).find("nuclear spin is out of range"), std::string::npos);

    Loaded l;
    l.m.PARFILE = blankName("   ");
    EXPECT_THROW(READPAR(l.m), TextError);
}

// The inserted text puts a blank line and a line of spaces in front of the points line, which must
// still be read as 512.
TEST(ReadPar, ExtraBlankLineBeforeALabelledLineDoesNoHarm) {
    std::string t = oneSpecies().text();
    t.insert(t.find("'Points'"), "\n   \n");
    Loaded l;
    load(l, t);
    EXPECT_EQ(l.m.NPTS, 512);
}

// A negative species count is stored as written, and the file still reads without error.
TEST(ReadPar, NegativeCountsMeanNoSpeciesAndNoNuclei) {
    pft::ParFile p;
    p.nspec = "-2";
    Loaded l;
    load(l, p.text());
    EXPECT_EQ(l.m.NSPEC, -2);
}

namespace {

// Each warning begins with the full path of the file; everything before "run.par" is cut off,
// because the temporary folder differs on each run.
std::vector<std::string> warningsOf(const std::string& text) {
    Loaded l;
    l.m.PARFILE = blankName(l.dir.file("run.par", text));
    Warnings w;
    READPAR(l.m, &w);
    for (std::string& s : w.list) s.replace(0, s.find("run.par"), "");  // the folder differs per run
    return w.list;
}

// Changes to the file of one species: a run setting, a setting of the
// species, its one nucleus, or a second species that differs in a setting.
struct Change {
    // A null member pointer or an empty string means that part of the file is left at its default.
    std::string pft::ParFile::*runField = nullptr;
    std::string runValue;
    std::string pft::ParFile::Species::*speciesField = nullptr;
    std::string speciesValue;
    std::string nucleusLine;
    bool second = false;  // the species change goes to a copy added as species 2

    // Each builder returns a changed copy, so the calls chain, as in
    // Change().run(...).species(...).
    Change run(std::string pft::ParFile::*f, std::string v) const {
        Change c = *this;
        c.runField = f, c.runValue = std::move(v);
        return c;
    }
    Change species(std::string pft::ParFile::Species::*f, std::string v) const {
        Change c = *this;
        c.speciesField = f, c.speciesValue = std::move(v);
        return c;
    }
    Change nucleus(std::string line) const {
        Change c = *this;
        c.nucleusLine = std::move(line);
        return c;
    }
    Change inSecondSpecies() const {
        Change c = *this;
        c.second = true;
        return c;
    }

    std::string text() const {
        pft::ParFile p;
        p.species.resize(1);
        if (runField) p.*runField = runValue;
        pft::ParFile::Species& s = second ? p.species.emplace_back(p.species[0]) : p.species[0];
        if (speciesField) s.*speciesField = speciesValue;
        if (!nucleusLine.empty()) s.nuclei = {nucleusLine};
        return p.text();
    }
};

using P = pft::ParFile;
using S = pft::ParFile::Species;

}  // namespace

TEST(ReadPar, WarnsOfEverySettingReplacedByItsDefault) {
    struct C {
        Change change;
        std::vector<std::string> want;
    } cases[] = {
        {{}, {}},
        {Change().run(&P::load, "2"),
         {"run.par, line 6: load flag 2 is neither 0 nor 1; 0 (no measured spectrum is loaded) is used"}},
        {Change().run(&P::opt, "1"),  // the report says Y, but nothing is fitted
         {"run.par, line 8: optimise flag 1 has no effect: a fit needs load flag 1 (line 6), so no fit is run"}},
        {Change().run(&P::opt, "-1"), {"run.par, line 8: optimise flag -1 is neither 0 nor 1; 0 (no fit) is used"}},
        {Change().run(&P::maxit, "1000"), {"run.par, line 9: iteration limit 1000 is outside 21 to 998; 500 is used"}},
        {Change().run(&P::maxit, "20"), {"run.par, line 9: iteration limit 20 is outside 21 to 998; 500 is used"}},
        {Change().run(&P::maxit, "21"), {}},
        {Change().run(&P::maxit, "998"), {}},
        {Change().run(&P::restarts, "10"), {"run.par, line 10: number of restarts 10 is outside 0 to 9; 1 is used"}},
        {Change().run(&P::restarts, "0"), {}},
        {Change().run(&P::npts, "1024"), {"run.par, line 14: number of points 1024 is outside 128 to 512; 128 is used"}},
        {Change().run(&P::npts, "128"), {}},
        {Change().run(&P::harm, "3"), {"run.par, line 15: harmonic 3 is neither 1 nor 2; 1 (first derivative) is used"}},
        {Change().run(&P::harm, "2"), {}},
        {Change().species(&S::itheta, "5"),
         {"run.par, line 18: species 1: theta code 5 is outside 0 to 4; code 0 (10 theta points) is used"}},
        {Change().species(&S::itheta, "0"), {}},  // the named code of the 10-point grid
        {Change().species(&S::shape, "2"),
         {"run.par, line 20: species 1: line shape 2 is neither 0 nor 1; 1 (Lorentzian) is used"}},
        {Change().species(&S::shape, "-1"),
         {"run.par, line 20: species 1: line shape -1 is neither 0 nor 1; 0 (Gaussian) is used"}},
        {Change().species(&S::shape, "0"), {}},
        {Change().species(&S::intensity, "1.0 2"),
         {"run.par, line 22: species 1: fit flag 2 of the relative intensity is neither 0 nor 1; the value is not "
          "fitted"}},
        {Change().species(&S::g, "2.0075 1 0 -1 2.0023 1"),
         {"run.par, line 24: species 1: fit flag -1 of g y is neither 0 nor 1; the value is not fitted"}},
        {Change().nucleus("0.7 6 0 0 0 33 1 0 3"),
         {"run.par, line 25: species 1: nucleus 1: spin 0.7 is not a multiple of 1/2; 0.5 is used",
          "run.par, line 25: species 1: fit flag 3 of Q of nucleus 1 is neither 0 nor 1; the value is not fitted"}},
        {Change().nucleus("1.5 6 0 0 0 33 1 0 0"), {}},
        {Change().species(&S::shape, "7").inSecondSpecies(),  // the species is named
         {"run.par, line 28: species 2: line shape 7 is neither 0 nor 1; 1 (Lorentzian) is used"}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(warningsOf(cases[i].change.text()), cases[i].want) << "case " << i;

    // Load and optimise are both 1, so a fit runs and no warning is expected.
    pft::ParFile both;  // load and optimise together: a fit runs, nothing to say
    both.species.resize(1);
    both.load = both.opt = "1";
    EXPECT_EQ(warningsOf(both.text()), std::vector<std::string>{});
}

// The default sweep is 3385 ± 80 G, which is 3305 to 3465 G, and the default g values put their
// lines near 3381 and 3390 G. A nucleus of spin 1.5 with A_z 170 reaches 3381 + 255 = 3636 G, past
// the lower edge 3520 G of a sweep centred at 3600. A 50 G line reaches 3390 + 250 = 3640 G, past
// 3620 G, and a 3 G line reaches only about 3405 G. A g of 4.0 puts its lines near half the
// default field.
TEST(ReadPar, WarnsOfAFrequencyInMegahertzAndOfSpeciesOutsideTheSweep) {
    const std::string none;
    struct C {
        Change change;
        std::vector<std::string> want;  // the start of each warning after "run.par, line 13: "
    } cases[] = {
        {{}, {}},  // g 2.0075 / 2.0023 at 9.5 GHz: 3381 G, inside 3305 .. 3465 G
        {Change().run(&P::spectro, "9.5 5000 160"),
         {"species 1: no line falls inside the sweep 4920.0000 G .. 5080.0000 G; at 9.5 GHz its lines lie near "
          "3381.1218 G .. 3389.9025 G"}},
        {Change().run(&P::spectro, "9500 3385 160"),
         {"frequency 9500 is read in GHz; for 9500 MHz write 9.5",
          "species 1: no line falls inside the sweep 3305.0000 G .. 3465.0000 G; at 9500 GHz its lines lie near"}},
        {Change().run(&P::spectro, "9.5 3385 -160"), {}},  // a falling sweep covers the same fields
        {Change().run(&P::spectro, "9.5 3600 160"), {"species 1: no line falls inside the sweep 3520.0000 G"}},
        // a hyperfine pattern reaches into the sweep: 3381 + 1.5 * 170 G
        {Change().run(&P::spectro, "9.5 3600 160").nucleus("1.5 15 0 0 0 170 0 0 0"), {}},
        // a broad line's flank reaches in (3390 + 5 * 50 G); the 3 G line does not
        {Change().run(&P::spectro, "9.5 3700 160").species(&S::widths, "50 0 0 0"), {}},
        {Change().run(&P::spectro, "9.5 3700 160"), {"species 1: no line falls inside the sweep"}},
        // the extreme g values bound the lines, an axial g y of 0 taking g x
        {Change().run(&P::spectro, "9.5 3000 160").species(&S::g, "2.27 0 0 0 2.06 0"), {}},
        {Change().run(&P::spectro, "9.5 3000 160").species(&S::g, "2.0 0 2.27 0 2.0 0"), {}},
        {Change().run(&P::spectro, "9.5 3000 160").species(&S::g, "2.0 0 0 0 2.0 0"),
         {"species 1: no line falls inside the sweep"}},
        {Change().species(&S::g, "0 0 0 0 0 0"), {}},  // no estimate without a positive g
        // of two species, the one outside is named
        {Change().species(&S::g, "4.0 0 0 0 4.0 0").inSecondSpecies(), {"species 2: no line falls inside the sweep"}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::string text = cases[i].change.text();
        std::vector<std::string> got = warningsOf(text);
        ASSERT_EQ(got.size(), cases[i].want.size()) << "case " << i << ": " << (got.empty() ? none : got[0]);
        for (std::size_t k = 0; k < got.size(); ++k)
            EXPECT_EQ(got[k].rfind("run.par, line 13: " + cases[i].want[k], 0), 0u) << "case " << i << ": " << got[k];
    }
}

// Every .par file under the examples folder, at any depth, must read with an empty warning list.
TEST(ReadPar, BundledExamplesReadWithoutWarnings) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(POWDERFIT_EXAMPLES)) {
        if (e.path().extension() != ".par") continue;
        Model m;
        m.PARFILE = blankName(e.path().string());
        Warnings w;
        READPAR(m, &w);
        EXPECT_EQ(w.list, std::vector<std::string>{}) << e.path();
    }
}

// A name may have up to 128 characters, and trailing blanks are dropped before counting. Blanks
// inside a name count, so "pr" followed by 200 blanks and "t" has 203 characters. A NUL byte is
// refused too.
TEST(ReadPar, FileNamesThatDoNotFitAreRefusedNotCut) {
    const std::string name128(128, 'n');
    struct C {
        std::string exp, sim, prt;
        std::string error;  // "" when the file is read
    } cases[] = {
        {"e.txt", name128, "p.txt", ""},                       // exactly the capacity
        {"e.txt", name128 + "    ", "p.txt", ""},              // trailing blanks are not part of the name
        {"e.txt", std::string(148, 's'), "p.txt",              // was cut to 128 and used
         "run.par, line 4: simulation file name has 148 characters; at most 128 are allowed"},
        {std::string(129, 'e'), "s.txt", "p.txt", "line 3: measured spectrum file name has 129 characters"},
        {"e.txt", "s.txt", "pr" + std::string(200, ' ') + "t", "line 5: printout file name has 203 characters"},
        {"e.txt", std::string("s\0.txt", 6), "p.txt", "line 4: simulation file name contains a NUL byte"},
    };
    for (const C& c : cases) {
        pft::ParFile p = oneSpecies();
        p.exp = c.exp;
        p.sim = c.sim;
        p.prt = c.prt;
        const std::string e = errorOf(p.text());
        if (c.error.empty()) EXPECT_EQ(e, "") << c.sim;
        else EXPECT_NE(e.find(c.error), std::string::npos) << e;
    }
    // After the cases, a plain read must still give the simulation file name in full, padded by
    // blankName.
    Loaded l;
    load(l, oneSpecies().text());
    EXPECT_EQ(l.m.SIMFILE, blankName("sim.txt"));
}
