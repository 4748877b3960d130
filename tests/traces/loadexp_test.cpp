/*
 * Exercises LOADEXP, which reads the spectrum named by the model's EXPFILE into YEXP, prints a
 * summary to a console stream, and stops with ErrStop or TextError on bad input. The load helper
 * writes the text into a temporary folder, runs LOADEXP and turns either exception into a string
 * kept beside the captured console. Each test can then check the summary, the scaled values and
 * the error together. Two layouts are covered: field/intensity pairs, and the HP-PC layout of a
 * tag line, scan width, field centre, point count and one value per line. The later tests also
 * give LOADEXP a run's field axis and a Warnings list.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "report/errstop.hpp"
#include "traces/loadexp.hpp"
#include "testutil.hpp"
#include "textio/errors.hpp"

using namespace pf;

namespace {

struct Loaded {
    Model m;
    std::string console;
    std::string error;  // "ERRSTOP: msg", "*ERR* ..." or empty
    // Reads the point count from the five columns after the 16-character label. It gives -1 when
    // no summary was printed, which tells an early stop apart from a count of 0.
    int N() const {
        auto p = console.find("Data points   = ");
        return p == std::string::npos ? -1 : std::stoi(console.substr(p + 16, 5));
    }
};

Loaded load(const std::string& contents, const std::string& name = "exp.txt") {
    pft::TempDir dir;
    Loaded l;
    l.m.EXPFILE = blankName(dir.file(name, contents));
    StringOut con;
    try {
        LOADEXP(l.m, con);
    } catch (const ErrStop& e) {
        l.error = std::string("ERRSTOP: ") + e.what();
    } catch (const TextError& e) {
        l.error = e.what();
    }
    // The console is kept even after an exception, so tests can see whether the summary came out
    // before the stop.
    l.console = con.str();
    return l;
}

std::string hppc(const std::string& tag, int n, const std::string& tail = "") {
    std::ostringstream os;
    os << tag << " header\n100.0\n3385.0\n" << n << "\n";
    for (int i = 1; i <= n; ++i) os << (i == 10 ? -2.0 * i : 1.0 * i) << tail << "\n";
    return os.str();
}

}  // namespace

TEST(LoadExp, TwoColumnThreeRecordsExactConsole) {
    pft::TempDir dir;
    Model m;
    m.EXPFILE = blankName("exp.txt");
    std::string path = dir.file("exp.txt", "330.0 1.0\n340.0, -2.0\n350.0 0.5\n");
    // The current folder is switched so that the bare name "exp.txt" resolves, and then switched
    // back for later tests.
    auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path(""));
    StringOut con;
    LOADEXP(m, con);
    std::filesystem::current_path(cwd);
    const std::string rule = " " + std::string(50, '-') + "\n";
    // The file name is printed padded to 34 columns (7 characters plus 27 blanks).
    EXPECT_EQ(con.str(), "\n" + rule + " Opening exp file  : exp.txt" + std::string(27, ' ') +
                             "\n\n     Format        = Two column ASCII\n"
                             "     Scan width    =     20.000 G\n"
                             "     Field center  =    340.000 G\n"
                             "     Data points   =     3\n"
                             "     Max intensity =     2.0000\n" +
                             rule);
    // Intensities are scaled so that the largest magnitude becomes 400: 400 / 2 = 200 gives 1 →
    // 200, -2 → -400, 0.5 → 100. Point 4, past the three read, stays 0.
    EXPECT_EQ(m.YEXP(1), 200.0f);
    EXPECT_EQ(m.YEXP(2), -400.0f);
    EXPECT_EQ(m.YEXP(3), 100.0f);
    EXPECT_EQ(m.YEXP(4), 0.0f);
}

TEST(LoadExp, TwoColumnEdgeCases) {
    struct C {
        std::string text;
        int N;
        const char* width;
        const char* centre;
        std::vector<float> y;  // first values after scaling
    } cases[] = {
        {"335.5 2.0\n", 1, "0.000", "335.500", {400.0f}},
        {"330 1 99\n340 2 77 words\n", 2, "10.000", "335.000", {200.0f, 400.0f}},  // extra numbers ignored
        {"330 1\n340\n2 9 9\n350 4\n", 3, "20.000", "340.000", {100.0f, 200.0f, 400.0f}},  // a single number pairs with the next line
        {"330 1\n340 2\n360\n", 2, "30.000", "345.000", {200.0f, 400.0f}},  // a last single number is the last field only
        {"330 -1\r\n340 -4\r\n", 2, "10.000", "335.000", {-100.0f, -400.0f}},  // CR LF and all negative
        {"330 -1\n340 -4\n\x1a" "garbage\n", 2, "10.000", "335.000", {-100.0f, -400.0f}},
    };
    for (const auto& c : cases) {
        Loaded l = load(c.text);
        EXPECT_EQ(l.error, "") << c.text;
        EXPECT_EQ(l.N(), c.N) << c.text;
        // Expects each value right-aligned in 10 columns, e.g. "20.000" preceded by 4 blanks. The
        // scan width is last field minus first, and the centre is their midpoint.
        EXPECT_NE(l.console.find(std::string("Scan width    = ") + std::string(10 - strlen(c.width), ' ') + c.width),
                  std::string::npos) << c.text << l.console;
        EXPECT_NE(l.console.find(std::string("Field center  = ") + std::string(10 - strlen(c.centre), ' ') + c.centre),
                  std::string::npos) << c.text << l.console;
        for (std::size_t i = 0; i < c.y.size(); ++i) EXPECT_EQ(l.m.YEXP(static_cast<int>(i) + 1), c.y[i]) << c.text << " point " << i + 1;
    }
}

TEST(LoadExp, HpPcLayoutTagsAndLimits) {
    // Both cases of ESRF and of the quoted ESF mark the HP-PC layout.
    for (std::string tag : {"ESRF", "esrf", "\"ESF", "\"esf"}) {
        Loaded l = load(hppc(tag, 128, "  text after the number"));
        EXPECT_EQ(l.error, "") << tag;
        EXPECT_NE(l.console.find("Format        = HP-PC ASCII\n"), std::string::npos);
        EXPECT_NE(l.console.find("Scan width    =    100.000 G"), std::string::npos);
        EXPECT_NE(l.console.find("Field center  =   3385.000 G"), std::string::npos);
        EXPECT_EQ(l.N(), 128);
        // 400 / 128 = 3.125, so point 10's -20 becomes -62.5 and point 128 becomes 400.
        EXPECT_EQ(l.m.YEXP(10), -62.5f);
        EXPECT_EQ(l.m.YEXP(128), 400.0f);
    }
    EXPECT_EQ(load(hppc("ESRF", 512)).N(), 512);
    // The HP-PC layout accepts 128 to 512 points. Just outside either limit it stops before any
    // summary.
    for (int n : {127, 513}) {
        Loaded l = load(hppc("ESRF", n));
        EXPECT_EQ(l.error, "ERRSTOP: Error in exp file !");
        EXPECT_EQ(l.console.find("Scan width"), std::string::npos);  // no summary
    }
    // not recognised: read as two columns, where the letters fail
    for (std::string tag : {" ESRF", "Esrf"}) {
        Loaded l = load(hppc(tag, 128));
        EXPECT_NE(l.console.find("Format        = Two column ASCII"), std::string::npos);
        EXPECT_EQ(l.error.rfind("*ERR* ", 0), 0u) << l.error;
    }
    Loaded shortFile = load("ESRF\n100\n3385\n128\n1\n2\n");
    EXPECT_NE(shortFile.error.find("unexpected end of file"), std::string::npos);
    Loaded badN = load("ESRF\n100\n3385\n128.0\n");
    EXPECT_NE(badN.error.find("line 4: an integer was expected and '128.0' was found"), std::string::npos);
}

TEST(LoadExp, EmptyZeroHugeAndOversizedSpectra) {
    // With all intensities zero the summary is still printed, showing 0.0000, and then the run
    // stops.
    Loaded zero = load("330 0\n340 0\n");
    EXPECT_EQ(zero.error, "ERRSTOP: No experimental data !");
    EXPECT_NE(zero.console.find("Max intensity =     0.0000\n"), std::string::npos);  // summary first

    Loaded none = load("330\n");
    EXPECT_EQ(none.error, "ERRSTOP: No experimental data !");
    EXPECT_EQ(none.N(), 0);

    // 250000 does not fit the 10-column field, so asterisks are printed, while scaling still maps
    // it to 400.
    Loaded huge = load("330 250000\n340 -10\n");
    EXPECT_EQ(huge.error, "");
    EXPECT_NE(huge.console.find("Max intensity = **********\n"), std::string::npos);
    EXPECT_EQ(huge.m.YEXP(1), 400.0f);

    std::string big;
    for (int i = 0; i < 525; ++i) big += std::to_string(3000 + i) + " " + std::to_string(i % 7) + "\n";
    EXPECT_EQ(load(big).error, "ERRSTOP: Error in exp file !");
    // Cutting at "3524" removes the 525th pair and leaves 524 points, the most that can be loaded.
    big.resize(big.rfind("3524"));
    big += "3524\n";  // a trailing single number adds no point
    Loaded full = load(big);
    EXPECT_EQ(full.error, "");
    EXPECT_EQ(full.N(), 524);
}

TEST(LoadExp, UnreadableFilesEndWithTheTextLayerDiagnostic) {
    Loaded empty = load("");
    EXPECT_NE(empty.error.find("the file is empty"), std::string::npos) << empty.error;
    Loaded header = load("Field Intensity\n330 1\n");
    EXPECT_NE(header.error.find("exp.txt, line 1: a real number was expected and 'Field' was found"),
              std::string::npos) << header.error;
    Loaded letter = load("330 1\n340 x2\n");
    EXPECT_NE(letter.error.find("line 2:"), std::string::npos) << letter.error;

    Model m;
    m.EXPFILE = blankName("/nonexistent/dir/exp.txt");
    StringOut con;
    EXPECT_THROW(LOADEXP(m, con), TextError);
    EXPECT_NE(con.str().find("Opening exp file"), std::string::npos);
}

namespace {

// A spectrum loaded for a run whose simulation has 512 points from 3305 G in
// steps of 0.3125 G; the warnings with the file's folder taken off.
struct Checked {
    std::string error;
    std::vector<std::string> warnings;
};

// The run's axis runs from 3385 - 160/2 = 3305 G in steps of 160/512 = 0.3125 G. IOPT 1 turns too
// few points from a warning into an ErrStop, as the cases below show.
Checked loadForRun(const std::string& contents, int iopt = 0) {
    pft::TempDir dir;
    Model m;
    m.HCENT = 3385.0f;
    m.HSWEEP = 160.0f;
    m.NPTS = 512;
    m.IOPT = iopt;
    m.EXPFILE = blankName(dir.file("exp.txt", contents));
    StringOut con;
    Warnings w;
    Checked c;
    try {
        // Passing the Warnings list makes LOADEXP check the file against the run. A TextError is
        // not caught here, so it fails the test.
        LOADEXP(m, con, &w);
    } catch (const ErrStop& e) {
        c.error = e.what();
    }
    // Everything before "exp.txt" is cut so the temporary folder's path does not enter the
    // comparison.
    for (std::string& s : w.list) s.replace(0, s.find("exp.txt"), "");
    c.warnings = w.list;
    return c;
}

// n two-column points from `start` in steps of `step` (printed exactly).
std::string pairs(int n, double start, double step = 0.3125) {
    std::string t;
    char rec[64];
    for (int i = 0; i < n; ++i) {
        // Four decimals print steps of 0.3125 exactly. The intensities cycle through -2..2.
        std::snprintf(rec, sizeof rec, "%.4f %d\n", start + i * step, i % 5 - 2);
        t += rec;
    }
    return t;
}

// An HP-PC file of n points with the given scan width and centre.
std::string hppcFile(double width, double centre, int n) {
    // std::to_string prints six decimals, e.g. "160.000000".
    std::string t = "ESRF\n" + std::to_string(width) + "\n" + std::to_string(centre) + "\n" + std::to_string(n) + "\n";
    for (int i = 0; i < n; ++i) t += std::to_string(i % 5 - 2) + "\n";
    return t;
}

const std::string kResampleHint =
    "resample the spectrum onto the parameter file's field axis with powderfit-import IN OUT --grid PARFILE";

}  // namespace

TEST(LoadExp, ComparesTheFieldAxisWithTheSimulations) {
    struct C {
        std::string text;
        std::string want;  // the one warning, or none
    } cases[] = {
        {pairs(512, 3305.0), ""},
        {pairs(512, 3305.15), ""},  // less than half a step off
        {pairs(512, 3305.0 + 500),
         "exp.txt, line 1: the field of point 1, 3805.0000 G, is 500.0000 G above the simulation's 3305.0000 G (half "
         "a step is 0.1562 G; the largest difference is 500.0000 G, at point 1); points are compared by number, so " +
             kResampleHint},
        {pairs(512, 3305.0 - 0.16),
         "exp.txt, line 1: the field of point 1, 3304.8401 G, is 0.1599 G below the simulation's 3305.0000 G (half "
         "a step is 0.1562 G; the largest difference is 0.1599 G, at point 1); points are compared by number, so " +
             kResampleHint},
        // a step of 0.3130 G drifts away: past half a step at point 314, furthest at the last
        {pairs(512, 3305.0, 0.3130),
         "exp.txt, line 314: the field of point 314, 3402.9690 G, is 0.1565 G above the simulation's 3402.8125 G "
         "(half a step is 0.1562 G; the largest difference is 0.2556 G, at point 512); points are compared by "
         "number, so " +
             kResampleHint},
        {"\n\n" + pairs(512, 3306.0), "exp.txt, line 3: the field of point 1"},  // the line that holds the point
        // the HP-PC layout's fields follow from its scan width and centre
        {hppcFile(160, 3385, 512), ""},
        {hppcFile(160, 3885, 512),
         "exp.txt, line 2: the field of point 1 (by the file's scan width and field centre), 3805.0000 G, is "
         "500.0000 G above the simulation's 3305.0000 G"},
    };
    for (const auto& c : cases) {
        Checked r = loadForRun(c.text);
        EXPECT_EQ(r.error, "") << c.text.substr(0, 40);
        if (c.want.empty()) {
            EXPECT_EQ(r.warnings, std::vector<std::string>{}) << c.text.substr(0, 40);
        } else {
            ASSERT_EQ(r.warnings.size(), 1u) << c.text.substr(0, 40);
            // Only the start of the single warning is compared.
            EXPECT_EQ(r.warnings[0].rfind(c.want, 0), 0u) << r.warnings[0];
        }
    }
}

TEST(LoadExp, ComparesTheNumberOfPointsAndRefusesAFitAgainstFewer) {
    struct C {
        std::string text;
        int iopt;
        std::string error;
        std::string warning;
    } cases[] = {
        {pairs(300, 3305.0), 0, "",
         "exp.txt: 300 points, fewer than the simulation's 512; points 301 to 512 are compared with zeros; " +
             kResampleHint},
        {pairs(300, 3305.0), 1, "Exp file has 300 points, the simulation 512 !",
         "exp.txt: 300 points, fewer than the simulation's 512: the fit is refused; " + kResampleHint},
        {pairs(511, 3305.0), 1, "Exp file has 511 points, the simulation 512 !", "exp.txt: 511 points, fewer"},
        {pairs(512, 3305.0), 1, "", ""},
        {pairs(520, 3305.0), 1, "", "exp.txt: 520 points, more than the simulation's 512; points 513 to 520 are not used"},
        // past the capacity: how many there are, and the way out
        {pairs(1024, 3305.0, 0.15625), 0, "Error in exp file !",
         "exp.txt: 1024 points; powderfit loads at most 524: " + kResampleHint},
        {pairs(600, 3305.0) + "3500 x\n" + pairs(10, 3600), 0, "Error in exp file !",
         "exp.txt: at least 600 points; powderfit loads at most 524: " + kResampleHint},
        // the first 256 points of the simulation's axis, in the HP-PC layout
        {hppcFile(80, 3345, 256), 1, "Exp file has 256 points, the simulation 512 !",
         "exp.txt: 256 points, fewer than the simulation's 512: the fit is refused"},
    };
    for (const auto& c : cases) {
        Checked r = loadForRun(c.text, c.iopt);
        EXPECT_EQ(r.error, c.error) << c.text.substr(0, 40);
        // A case expects exactly one warning when it names one, and none otherwise.
        ASSERT_EQ(r.warnings.size(), c.warning.empty() ? 0u : 1u) << c.text.substr(0, 40);
        if (!c.warning.empty()) {
            EXPECT_EQ(r.warnings[0].rfind(c.warning, 0), 0u) << r.warnings[0];
        }
    }
}
