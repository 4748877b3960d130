/*
 * Checks the printed run report against exact text. A parameter file with two species is written
 * and read back into a Model, and REPHDR then prints the header, spectral data and species blocks
 * into a StringOut with a fixed date. One test compares the whole output, one turns the header off
 * and removes every species, and one forces names and values wider than their fields.
 */
#include <gtest/gtest.h>

#include "report/report.hpp"
#include "model/parfile.hpp"
#include "model/readpar.hpp"
#include "testutil.hpp"

using namespace pf;

namespace {

// A fixed date, so the report's date line is the same on every run.
const Date kDate{2026, 12, 13};

// Writes run.par into the temporary directory and reads it into the model. PARFILE is then reset
// to the bare name, so the report shows run.par instead of the directory's path.
void twoSpecies(Model& m, pft::TempDir& dir) {
    pft::ParFile p;
    pft::ParFile::Species a, b;
    a.itheta = "3";
    a.intensity = "1.0 1";
    a.widths = "3.5 1 0 0";
    a.g = "2.0075 1 0 0 2.0023 0";
    a.nuclei = {"1.0 6.0 1 0.0 0 33.5 1 0.0 0", "0.5 1.25 0 0 0 2.5 0 -0.5 -1"};
    b.itheta = "7";
    b.nphi = "10";
    b.shape = "0";
    b.intensity = "0.25 0";
    b.widths = "2 0 4 1";
    b.g = "2.0100 0 2.0050 0 2.0030 1";
    p.species = {a, b};
    m.PARFILE = blankName(dir.file("run.par", p.text()));
    READPAR(m);
    m.PARFILE = blankName("run.par");
}

// Pads a name to the 34 columns of the report's file-name field, as the expected text prints it.
std::string pad(const std::string& s) { return s + std::string(34 - s.size(), ' '); }

}  // namespace

TEST(Report, GoldenTwoSpeciesWithNuclei) {
    pft::TempDir dir;
    Model m;
    twoSpecies(m, dir);
    StringOut out;
    // Header flag 1 puts the date, file and spectral lines before the species blocks. itheta 3
    // prints as 59 , 92 and itheta 7 as 1 , 10. These match NO and NO+NTH-1 of the blocks in
    // grid_test (59+34-1 = 92; 1+10-1 = 10).
    REPHDR(m, m.PARFILE, m.SIMFILE, m.EXPFILE, m.PRTFILE, 1, out, kDate);
    // The second nucleus's last flag is -1, which needs two columns, so it prints as (*).
    const std::string want =
        "\n"
        " Date................:  2026 - 12 - 13\n"
        "\n"
        " Parameter file .....: " + pad("run.par") + "\n"
        " Experiment file ....: " + pad("exp.txt") + "\n"
        "\n"
        " Printout file ......: " + pad("prt.txt") + "\n"
        " Simulation file ....: " + pad("sim.txt") + "\n"
        "\n"
        " Load exp. data ?....:     N\n"
        " Optimize values ?...:     N\n"
        "\n"
        " Spectral data : \n"
        "\n"
        " Frequency           =     9.5000 GHz\n"
        " Field center        =  3385.0000 G\n"
        " Sweep width         =   160.0000 G\n"
        " Data points         =   512\n"
        " Spectral harmonic   =     1\n"
        " Radical species     =     2\n"
        "\n"
        " Species number :  1\n"
        "   Theta parameters (NO, MO)    =    59 ,  92\n"
        "   Number of phi points         =     0\n"
        "   Lineshape (1=Lor., 0=Gauss.) =     1\n"
        "   Number of nuclei             =     2\n"
        "   Relative intensity           =     1.0000 (1)\n"
        "   Linewidth Peak to Peak       =     3.5000 (1)\n"
        "   Linewidth Perpendicular      =     0.0000 (0)\n"
        "   G(xyz)= 2.00750 (1) 0.00000 (0) 2.00230 (0)\n"
        "   A(1.0)=    6.00 (1)    0.00 (0)   33.50 (1)\n"
        "    0.00 (0)\n"
        "   A(0.5)=    1.25 (0)    0.00 (0)    2.50 (0)\n"
        "   -0.50 (*)\n"
        "\n"
        " Species number :  2\n"
        "   Theta parameters (NO, MO)    =     1 ,  10\n"
        "   Number of phi points         =    10\n"
        "   Lineshape (1=Lor., 0=Gauss.) =     0\n"
        "   Number of nuclei             =     0\n"
        "   Relative intensity           =     0.2500 (0)\n"
        "   Linewidth Peak to Peak       =     2.0000 (0)\n"
        "   Linewidth Perpendicular      =     4.0000 (1)\n"
        "   G(xyz)= 2.01000 (0) 2.00500 (0) 2.00300 (1)\n";
    EXPECT_EQ(out.str(), want);
}

// With header flag 0 the output begins at the first species block. With no species it stops after
// the header lines.
TEST(Report, HeaderOffAndNoSpecies) {
    pft::TempDir dir;
    Model m;
    twoSpecies(m, dir);
    StringOut off;
    REPHDR(m, "x", "x", "x", "x", 0, off, kDate);
    EXPECT_EQ(off.str().substr(0, 22), "\n Species number :  1\n");

    m.NSPEC = 0;
    m.ILOAD = 1;
    // IHARM 1 is printed as spectral harmonic 2.
    m.IHARM = 1;
    StringOut none;
    REPHDR(m, m.PARFILE, m.SIMFILE, m.EXPFILE, m.PRTFILE, 1, none, kDate);
    const std::string& s = none.str();
    // Twenty newlines make up the header alone, with no species block after it.
    EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 20);
    EXPECT_NE(s.find(" Load exp. data ?....:     Y\n"), std::string::npos);
    EXPECT_NE(s.find(" Spectral harmonic   =     2\n"), std::string::npos);
}

// Values too wide for their columns fill them with asterisks instead of widening the line.
TEST(Report, LongNamesAreCutAndWideValuesShowTheOverflowMark) {
    pft::TempDir dir;
    Model m;
    twoSpecies(m, dir);
    m.X(1, 4) = 1.0e6f;  // g far too large for its field
    m.ISPIN2(1, 1) = 21;  // spin 10.5 needs four columns
    // A fit flag of 12 needs two columns, so the intensity's flag prints as (*).
    m.IFIT(1, 1) = 12;
    StringOut out;
    // Forty characters are cut down to the field's 34.
    std::string longName = blankName(std::string(40, 'n'));
    REPHDR(m, longName, m.SIMFILE, m.EXPFILE, m.PRTFILE, 1, out, kDate);
    const std::string& s = out.str();
    EXPECT_NE(s.find(" Parameter file .....: " + std::string(34, 'n') + "\n"), std::string::npos);
    EXPECT_NE(s.find("   G(xyz)= ******* (1)"), std::string::npos);
    EXPECT_NE(s.find("   A(***)="), std::string::npos);
    EXPECT_NE(s.find("=     1.0000 (*)"), std::string::npos);
}
