/*
 * Checks FITDRV, the simplex fit driver. Each test builds a synthetic measured Model with its
 * FitWork, flags parameters through IFIT, and runs FITDRV with a fixed clock. It then inspects the
 * console text, the printout file and the model afterwards. The tests cover the console and
 * printout layouts, refusing zero or too many fit parameters, recovering known parameters,
 * repeatable output for a repeated seed, and FITFUN's treatment of a trial point whose spectrum is
 * zero everywhere.
 */
#include <gtest/gtest.h>

#include <limits>
#include <regex>

#include "report/errstop.hpp"
#include "traces/simfile.hpp"
#include "fitting/fittest.hpp"
#include "testutil.hpp"

using namespace pf;

namespace {

// The search resumes one character past each match, so overlapping matches count: count("aaa",
// "aa") is 2.
int count(const std::string& s, const std::string& what) {
    int n = 0;
    for (auto p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
}

// The %d takes NRESTART. The other figures match two flagged parameters, MAXIT 60 and the model's
// tolerance.
const char* const kFitHdr =
    "\n"
    " Simplex parameter fitting algorithm : \n"
    "\n"
    "     Number of parameters to fit  =     2\n"
    "     Max. number of iterations    =    60\n"
    "     Number of re-starts          =     %d\n"
    "     Fractional tolerance         =  0.0000010\n"
    "\n"
    "    Calculation          Error  \n"
    "    -----------        ---------\n";

}  // namespace

TEST(FitDriver, ConsoleAndPrintoutLayouts) {
    for (int nrestart : {0, 9}) {
        pft::TempDir dir;
        auto w = std::make_unique<FitWork>();
        Model m = pft::syntheticMeasured(w->sim);
        m.PRTFILE = blankName(dir.path("fit.prt").string());
        m.NRESTART = nrestart;
        m.MAXIT = 60;
        m.X(1, 2) = 3.3f;
        m.IFIT(1, 2) = 1;
        m.IFIT(1, 9) = 1;
        m.X(1, 9) = 30.0f;
        StringOut con;
        // fixedClock makes the fit time and the printout date fixed, so the exact text can be
        // compared.
        FITDRV(m, *w, con, pft::fixedClock());
        const std::string& c = con.str();
        char hdr[600];
        std::snprintf(hdr, sizeof hdr, kFitHdr, nrestart);
        // rfind from position 0 succeeds only when the console output begins with the header.
        ASSERT_EQ(c.rfind(hdr, 0), 0u) << c;
        // the log record of evaluation 1 stands above the first restart block
        std::string rest = c.substr(strlen(hdr));
        // Evaluation 1's record is printed before the "restart number 0" block.
        EXPECT_TRUE(std::regex_search(rest, std::regex("^        1        [ 0-9.]{20}\n\n      Simplex restart number  0\n\n")))
            << rest.substr(0, 200);
        EXPECT_EQ(count(c, "Simplex restart number"), nrestart + 1);
        // log records every ten evaluations: 1, 11, 21, ...
        EXPECT_EQ(count(c, "\n       11        "), 1);
        // Evaluation 11 is logged and evaluation 12 is not, which shows the ten-evaluation
        // spacing.
        EXPECT_EQ(count(c, "\n       12        "), 0);

        std::string p = pft::TempDir::read(dir.path("fit.prt"));
        // Printout lines end in CRLF, so every literal here carries \r\n.
        const std::string rule = " " + std::string(50, '-') + "\r\n";
        EXPECT_EQ(p.rfind(rule + "              K.O.R.A.   V e l d i n\r\n"
                                 "       EPR powder data simulation and fitting\r\n"
                                 "              ORBEX -- TAL -- QZ Lab. \r\n" + rule + "\r\n Date................:  2026 - 12 - 13\r\n",
                          0),
                  0u);
        EXPECT_NE(p.find("   Linewidth Peak to Peak       =     3.3000 (1)\r\n"), std::string::npos);  // before the fit
        EXPECT_EQ(p.substr(p.size() - 7), "[end]\r\n");
        // restart table: NRESTART + 2 rows; the first counts one evaluation
        std::smatch mt;
        // Captures the evaluation count and error columns of each restart-table row.
        std::regex row("\r\n    ([ 0-9]{4}\\.)        ([ 0-9.]{20})");
        std::vector<std::string> counts, errs;
        for (auto it = std::sregex_iterator(p.begin(), p.end(), row); it != std::sregex_iterator(); ++it) {
            counts.push_back((*it)[1]);
            errs.push_back((*it)[2]);
        }
        // NRESTART + 2 rows: 2 rows with no restarts, 11 rows with 9.
        ASSERT_EQ(counts.size(), static_cast<std::size_t>(nrestart + 2)) << p;
        EXPECT_EQ(counts[0], "   1.");
        EXPECT_NE(p.find(" Fit time               =       0.0000 s\r\n"), std::string::npos);
        char buf[80];
        std::snprintf(buf, sizeof buf, " Number of calculations = %7d\r\n", m.NCALC);
        EXPECT_NE(p.find(buf), std::string::npos);
        // The last row's count is the total evaluation count.
        EXPECT_EQ(std::stoi(counts.back()), m.NCALC);
        // the final row repeats the final error; later restarts start from the best point before
        const std::size_t fe = p.find(" Final error estimate   = ");
        ASSERT_NE(fe, std::string::npos);
        // 26 is the length of the " Final error estimate   = " label, so the number that follows
        // is read.
        EXPECT_NEAR(std::stod(p.substr(fe + 26, 12)), std::stod(errs.back()), 1e-4);
        EXPECT_NE(p.find("\r\n Final parameters : \r\n\r\n Species number :  1\r\n"), std::string::npos);
        // One occurrence is in the printout before the fit and one under Final parameters.
        EXPECT_EQ(count(p, "Species number"), 2);
        // X now holds the best vertex, not the start
        EXPECT_NE(m.X(1, 2), 3.3f);
    }
}

TEST(FitDriver, NothingToFitAndTooManyParameters) {
    pft::TempDir dir;
    auto w = std::make_unique<FitWork>();
    Model m = pft::syntheticMeasured(w->sim);
    m.PRTFILE = blankName(dir.path("fit.prt").string());
    // A nonzero NCALC shows that a refused fit leaves the counter untouched.
    m.NCALC = 17;
    StringOut con;
    Model before = m;
    FITDRV(m, *w, con, pft::fixedClock());
    EXPECT_EQ(con.str(), "Number of fit parameters = 0 !\n");
    EXPECT_EQ(m.X_, before.X_);
    EXPECT_EQ(m.NCALC, 17);
    // A refused fit does not create the printout file.
    EXPECT_FALSE(std::filesystem::exists(dir.path("fit.prt")));

    Model big;
    big.NSPEC = 3;
    // Five nuclei per species give each species at least 26 columns. The loop flags 26 + 26 + 8 =
    // 60 columns.
    for (int s = 1; s <= 3; ++s) big.NNUC(s) = 5;
    int flagged = 0;
    for (int s = 1; s <= 3; ++s)
        for (int c = 1; c <= 26 && flagged < 60; ++c, ++flagged) big.IFIT(s, c) = 1;
    EXPECT_EQ(countFit(big), 60);
    // A 61st flag makes FITDRV throw ErrStop.
    big.IFIT(3, 26) = 1;
    try {
        FITDRV(big, *w, con, pft::fixedClock());
        FAIL();
    } catch (const ErrStop& e) {
        EXPECT_EQ(std::string(e.what()), "Number of fit parameters too large !");
    }
}

TEST(FitDriver, RecoversKnownParametersFromOffStart) {
    auto w = std::make_unique<FitWork>();
    Model m = pft::syntheticMeasured(w->sim);
    pft::TempDir dir;
    m.PRTFILE = blankName(dir.path("fit.prt").string());
    const float truth[] = {m.X(1, 2), m.X(1, 4), m.X(1, 6), m.X(1, 7), m.X(1, 9)};
    const int cols[] = {2, 4, 6, 7, 9};
    // Each fitted value starts 10–15 % off its truth.
    m.X(1, 2) *= 1.15f;   // linewidth
    m.X(1, 4) *= 0.88f;   // g_x (stored form)
    m.X(1, 6) *= 1.12f;   // g_z
    m.X(1, 7) *= 0.85f;   // A_x
    m.X(1, 9) *= 1.10f;   // A_z
    for (int c : cols) m.IFIT(1, c) = 1;
    m.NRESTART = 3;
    m.MAXIT = 400;
    m.FTOL = 1.0e-7f;
    StringOut con;
    FITDRV(m, *w, con, pft::fixedClock(11));
    // Tolerance is 1 % of the truth plus 0.02, so small true values still get room.
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(m.X(1, cols[i]), truth[i], 0.01 * std::fabs(truth[i]) + 0.02) << cols[i];
    SIMDRV(m, 0, m.NPTS, m.NSPEC, w->sim);
    EXPECT_LT(SPECERR(m, m.NPTS), 0.05f);
}

TEST(FitDriver, SameSeedSameFit) {
    std::string out[2];
    pft::TempDir dir;
    for (int r = 0; r < 2; ++r) {
        auto w = std::make_unique<FitWork>();
        Model m = pft::syntheticMeasured(w->sim);
        m.PRTFILE = blankName(dir.path("fit.prt").string());
        m.X(1, 2) = 3.4f;
        m.IFIT(1, 2) = 1;
        m.X(1, 9) = 31.0f;
        m.IFIT(1, 9) = 1;
        StringOut con;
        FITDRV(m, *w, con, pft::fixedClock(123));
        // The same file path is rewritten by each run, so the two strings compare complete runs.
        out[r] = con.str() + pft::TempDir::read(dir.path("fit.prt"));
    }
    EXPECT_EQ(out[0], out[1]);
}

// A trial point whose spectrum is zero at every point (a very narrow Gaussian
// line that falls between the points of a coarse grid) is the worst point of
// the fit, counted, and does not end the run; outside a fit it still stops.
TEST(FitDriver, TrialPointWithoutSpectrumIsTheWorstPoint) {
    auto w = std::make_unique<FitWork>();
    Model m = pft::oneSpeciesModel();
    // Equal g_x and g_z give a single resonance field.
    m.X(1, 4) = m.X(1, 6) = gToStored(2.0023f);  // one resonance field
    m.ILSHAPE(1) = 0;
    m.NPTS = 16;  // 10 G steps
    // The field of that one line at FREQ. HCENT set 5 G above it places the line halfway between
    // points 10 G apart.
    const double h0 = m.FREQ * 1000.0 * 0.7144844 / 2.0023;
    m.HCENT = static_cast<float>(h0 + 5.0);  // the line half a step from every point
    for (int i = 1; i <= m.NPTS; ++i) m.YEXP(i) = 1.0f;
    m.IFIT(1, 2) = 1;
    PackedVec v{};
    PACKX(m, v.data());
    StringOut con;
    EXPECT_LT(FITFUN(m, w->sim, con, v.data()), 1.0e6f);  // 3 G lines reach the points
    // Only IFIT(1, 2) is flagged, so v[0] is the linewidth; at 0.01 G the line reaches no point.
    v[0] = 0.01f;
    // The no-spectrum point scores the largest float, so the simplex treats it as worst. NNOSPEC
    // counts it, and NCALC counts both evaluations.
    EXPECT_EQ(FITFUN(m, w->sim, con, v.data()), std::numeric_limits<float>::max());
    EXPECT_EQ(m.NNOSPEC, 1);
    EXPECT_EQ(m.NCALC, 2);
    try {
        // A direct SIMDRV call with the same model stops with ErrStop.
        SIMDRV(m, 0, m.NPTS, m.NSPEC, w->sim);
        FAIL();
    } catch (const ErrStop& e) {
        EXPECT_EQ(std::string(e.what()), "YMAX = 0     NO SPECTRUM");
    }
}
