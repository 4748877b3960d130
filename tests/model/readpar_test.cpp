#include <gtest/gtest.h>

#include "model/parfile.hpp"
#include "model/readpar.hpp"
#include "testutil.hpp"
#include "textio/errors.hpp"

using namespace pf;

namespace {

struct Loaded {
    pft::TempDir dir;
    Model m;
};

void load(Loaded& l, const std::string& text) {
    l.m.PARFILE = blankName(l.dir.file("run.par", text));
    READPAR(l.m);
}

std::string errorOf(const std::string& text) {
    Loaded l;
    try {
        load(l, text);
    } catch (const TextError& e) {
        return e.what();
    }
    return "";
}

pft::ParFile oneSpecies() {
    pft::ParFile p;
    p.species.resize(1);
    return p;
}

}  // namespace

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
    for (const auto& c : cases) {
        pft::ParFile p = oneSpecies();
        p.*c.field = c.value;
        Loaded l;
        load(l, p.text());
        EXPECT_EQ(l.m.*c.target, c.want) << c.value;
    }
}

TEST(ReadPar, FillsNamesSettingsSpeciesAndNuclei) {
    pft::ParFile p;
    p.exp = "data/exp file.txt";
    p.ftol = "-0.5";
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

TEST(ReadPar, MalformedFilesEndWithTheTextLayerDiagnostic) {
    pft::ParFile p = oneSpecies();
    p.npts = "512.0";
    EXPECT_NE(errorOf(p.text()).find("line 14: an integer was expected and '512.0' was found"), std::string::npos);

    std::string unquoted = oneSpecies().text();
    unquoted.replace(unquoted.find("'Opt'"), 5, "Opt");
    EXPECT_NE(errorOf(unquoted).find("line 8: a quoted text was expected"), std::string::npos);

    std::string truncated = oneSpecies().text();
    truncated.resize(truncated.find("'Widths'"));
    EXPECT_NE(errorOf(truncated).find("unexpected end of file"), std::string::npos);

    pft::ParFile s = oneSpecies();
    s.species[0].nuclei = {"1e10 1 0 0 0 1 0 0 0"};
    EXPECT_NE(errorOf(s.text()).find("nuclear spin is out of range"), std::string::npos);

    Loaded l;
    l.m.PARFILE = blankName("   ");
    EXPECT_THROW(READPAR(l.m), TextError);
}

TEST(ReadPar, ExtraBlankLineBeforeALabelledLineDoesNoHarm) {
    std::string t = oneSpecies().text();
    t.insert(t.find("'Points'"), "\n   \n");
    Loaded l;
    load(l, t);
    EXPECT_EQ(l.m.NPTS, 512);
}

TEST(ReadPar, NegativeCountsMeanNoSpeciesAndNoNuclei) {
    pft::ParFile p;
    p.nspec = "-2";
    Loaded l;
    load(l, p.text());
    EXPECT_EQ(l.m.NSPEC, -2);
}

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
    Loaded l;
    load(l, oneSpecies().text());
    EXPECT_EQ(l.m.SIMFILE, blankName("sim.txt"));
}
