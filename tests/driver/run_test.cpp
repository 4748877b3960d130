/*
 * Tests runProgram, the console program's run of a parameter file: the filename prompt,
 * simulation-only runs, error-stop blocks, one-record text errors, warnings on standard error, and
 * the refusal of unwritable outputs. The helpers fix the clock so the dated header and any seeded
 * fit repeat byte for byte. They feed standard input from a string, collect the console in memory,
 * and build a minimal one-species parameter file whose inputs and outputs lie in a temporary
 * directory. Each test then checks the exit status, the console text and which files exist.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "report/errstop.hpp"
#include "driver/run.hpp"
#include "fitting/clock.hpp"
#include "model/parfile.hpp"
#include "testutil.hpp"

using namespace pf;

namespace {

// The banner each run prints first; the tests match it as an exact prefix of the console output.
const char* const kBanner =
    "\n"
    " --------------------------------------------\n"
    " |      K.O.R.A.         V e l d i n        |\n"
    " |  EPR powder data simulation and fitting  |\n"
    " |       ORBEX  --  TAL  --  QZ Lab.        |\n"
    " --------------------------------------------\n";

// Every time source is a constant and the seed is fixed, so the Date record and any random steps
// of a fit come out the same on every run.
FitClock fixedClock() {
    FitClock c;
    c.seconds = [] { return 1000.0; };
    c.hundredths = [] { return 0; };
    c.date = [] { return Date{2026, 12, 13}; };
    c.seed = 7;
    return c;
}

struct RunResult {
    int status;
    std::string out;
};

// Feeds stdinText to the program as standard input and returns the exit status with everything
// written to the console.
RunResult run(const std::vector<std::string>& args, const std::string& stdinText = "") {
    std::istringstream in(stdinText);
    StringOut con;
    int st = runProgram(args, in, con, fixedClock());
    return {st, con.str()};
}

// The experimental, simulation and printout paths all point into dir, and there is one species;
// every other field keeps the value ParFile gives it.
pft::ParFile simpleFile(const pft::TempDir& dir) {
    pft::ParFile p;
    p.exp = dir.path("exp.txt").string();
    p.sim = dir.path("sim.txt").string();
    p.prt = dir.path("prt.txt").string();
    p.species.resize(1);
    return p;
}

}  // namespace

TEST(Program, SimulationOnlyRun) {
    pft::TempDir dir;
    pft::ParFile p = simpleFile(dir);
    p.opt = "1";  // without a loaded spectrum the fit is skipped silently
    std::string par = dir.file("run.par", p.text());
    // Arguments after the parameter file name are passed along but do not change the run.
    RunResult r = run({par, "ignored", "args"});
    EXPECT_EQ(r.status, EXIT_NORMAL);
    // rfind at position 0 tests that the output starts with this text: the banner, the loading
    // record, a blank line, then the date record.
    EXPECT_EQ(r.out.rfind(std::string(kBanner) + "Loading parameters...\n\n Date", 0), 0u) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - 11), "Finished !\n");
    EXPECT_EQ(r.out.find("Final spectral error"), std::string::npos);
    EXPECT_EQ(r.out.find("FIT"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir.path("prt.txt")));
    std::string sim = pft::TempDir::read(dir.path("sim.txt"));
    EXPECT_EQ(sim.size(), 512u * 20u);  // 18 characters and CR LF per point
    EXPECT_EQ(sim.substr(0, 10), "3305.000, ");
}

TEST(Program, PromptTakesThirtyTwoCharacters) {
    pft::TempDir dir;
    std::string par = dir.file("run.par", simpleFile(dir).text());
    // a short relative name works from the current directory
    auto cwd = std::filesystem::current_path();
    // A name typed at the prompt is opened relative to the current directory, so the runs happen
    // inside dir; the old directory is restored before the checks.
    std::filesystem::current_path(dir.path(""));
    RunResult ok = run({}, "run.par\r\n");
    std::string longName(40, 'a');
    // The prompt keeps the first 32 characters, and 32 'a's name no file, so the open fails with a
    // text error.
    RunResult cut = run({}, longName + "\n");
    std::filesystem::current_path(cwd);
    EXPECT_EQ(ok.status, EXIT_NORMAL);
    EXPECT_EQ(ok.out.rfind(std::string(kBanner) + " Enter parameter filename : \n Date", 0), 0u) << ok.out;
    EXPECT_EQ(cut.status, EXIT_TEXTERROR);
    EXPECT_NE(cut.out.find("*ERR* cannot open file '" + std::string(32, 'a') + "'"), std::string::npos) << cut.out;
    // Empty input gives the prompt nothing to read, and the error record names standard input.
    RunResult eof = run({}, "");
    EXPECT_EQ(eof.status, EXIT_TEXTERROR);
    EXPECT_NE(eof.out.find("*ERR* standard input"), std::string::npos);
}

TEST(Program, ErrorStopPrintsItsBlockAndFailsTheRun) {
    pft::TempDir dir;
    pft::ParFile p = simpleFile(dir);
    p.species.clear();  // no species: nothing to simulate
    RunResult r = run({dir.file("run.par", p.text())});
    EXPECT_EQ(r.status, EXIT_ERRSTOP);
    // The message 'YMAX = 0     NO SPECTRUM' is 24 characters, padded with spaces to 64 columns;
    // the STOP record follows, and the block must end the console.
    const std::string block = "\n\n ERROR:  YMAX = 0     NO SPECTRUM" + std::string(64 - 24, ' ') +
                              "\n\n *** STOP ***\n\n\n";
    ASSERT_GE(r.out.size(), block.size());
    EXPECT_EQ(r.out.substr(r.out.size() - block.size()), block);
    EXPECT_FALSE(std::filesystem::exists(dir.path("sim.txt")));
}

TEST(Program, TextErrorIsOneRecordAndStatusTwo) {
    pft::TempDir dir;
    RunResult r = run({dir.path("nope.par").string()});
    EXPECT_EQ(r.status, EXIT_TEXTERROR);
    // Adding 22 skips the 'Loading parameters...' record and its newline; what is left must be one
    // newline-terminated error record.
    std::string last = r.out.substr(r.out.find("Loading parameters...\n") + 22);
    EXPECT_EQ(last.rfind("*ERR* cannot open file", 0), 0u) << last;
    EXPECT_EQ(std::count(last.begin(), last.end(), '\n'), 1);
}

// An output that cannot be written is found before the spectrum is loaded and
// the fit runs, not after it.
TEST(Program, UnwritableOutputsStopBeforeAnyWork) {
    pft::TempDir dir;
    // An existing plain exp.txt is both the input the load flag needs and the file the last case
    // routes a path through.
    dir.file("exp.txt", "");
    struct Case {
        std::string sim, prt, named;
        const char* reason;
    } cases[] = {
        {"sim.txt", "missing/prt.txt", "missing/prt.txt", "No such file or directory"},  // printout in no folder
        {"sim.txt", "", "", "Is a directory"},                                      // printout names the folder itself
        {"missing/sim.txt", "prt.txt", "missing/sim.txt", "No such file or directory"},
        {"exp.txt/sim.txt", "prt.txt", "exp.txt/sim.txt", "Not a directory"},  // a path through a file
    };
    for (const Case& c : cases) {
        pft::ParFile p = simpleFile(dir);
        p.load = p.opt = "1";
        p.sim = dir.path(c.sim).string();
        // An empty prt makes the printout path the temporary directory itself, which cannot be
        // created as a file.
        p.prt = c.prt.empty() ? dir.path("").string() : dir.path(c.prt).string();
        RunResult r = run({dir.file("run.par", p.text())});
        EXPECT_EQ(r.status, EXIT_TEXTERROR) << c.sim << " " << c.prt;
        const std::string named = c.named.empty() ? dir.path("").string() : dir.path(c.named).string();
        EXPECT_NE(r.out.find("\n*ERR* cannot create file '" + named + "': " + c.reason + "\n"), std::string::npos) << r.out;
        // Neither the loader's message nor the simplex output may appear, because the output paths
        // are checked before either runs.
        EXPECT_EQ(r.out.find("No experimental data"), std::string::npos) << "the loader ran first";
        EXPECT_EQ(r.out.find("Simplex"), std::string::npos);
    }
}

TEST(ErrStopBlock, MessageFillsSixtyFourColumns) {
    std::string msg(64, 'm');
    try {
        // 64 'm's plus 'overflow': the ERROR record holds only the first 64 characters, so the
        // overflow is dropped.
        ERRSTOP(msg + "overflow");
    } catch (const ErrStop& e) {
        ASSERT_EQ(e.records().size(), 7u);
        EXPECT_EQ(e.records()[2], " ERROR:  " + msg);
        EXPECT_EQ(e.records()[4], " *** STOP ***");
    }
}

namespace {

struct SplitRun {
    int status;
    std::string out, err;
};

// Like run, but with empty standard input and a separate error stream, so warnings can be checked
// apart from the console; a different clock can be passed in.
SplitRun runSplit(const std::vector<std::string>& args, const FitClock& clock = fixedClock()) {
    std::istringstream in;
    StringOut con;
    std::ostringstream err;
    int st = runProgram(args, in, con, clock, {}, err);
    return {st, con.str(), err.str()};
}

}  // namespace

// The console of a seeded fit of the bundled example, byte for byte as the
// program printed it before warnings existed; nothing goes to standard error.
TEST(Program, ConsoleOfTheFitExampleIsUnchanged) {
    pft::TempDir dir;
    const std::string ex = POWDERFIT_EXAMPLES;
    std::filesystem::copy_file(ex + "/nitroxide_fit.par", dir.path("nitroxide_fit.par"));
    std::filesystem::copy_file(ex + "/nitroxide_measured.txt", dir.path("nitroxide_measured.txt"));
    auto cwd = std::filesystem::current_path();
    // The example's parameter file names its measured file relatively, so the run needs dir as the
    // current directory.
    std::filesystem::current_path(dir.path(""));
    SplitRun r = runSplit({"nitroxide_fit.par"});
    std::filesystem::current_path(cwd);
    EXPECT_EQ(r.status, EXIT_NORMAL);
    EXPECT_EQ(r.out, pft::TempDir::read(ex + "/../tests/golden/nitroxide_fit_console.txt"));
    EXPECT_EQ(r.err, "");
}

TEST(Program, WarningsGoToStandardErrorAndLeaveTheConsoleAlone) {
    pft::TempDir dir;
    pft::ParFile p = simpleFile(dir);
    const std::string quiet = runSplit({dir.file("run.par", p.text())}).out;
    p.npts = "1024";  // 128 points are used, as before
    p.opt = "1";      // without load: reported as Y, not fitted
    SplitRun r = runSplit({dir.file("run.par", p.text())});
    EXPECT_EQ(r.status, EXIT_NORMAL);
    EXPECT_EQ(r.err, "powderfit: warning: " + dir.path("run.par").string() +
                         ", line 8: optimise flag 1 has no effect: a fit needs load flag 1 (line 6), so no fit is "
                         "run\npowderfit: warning: " + dir.path("run.par").string() +
                         ", line 14: number of points 1024 is outside 128 to 512; 128 is used\n");
    EXPECT_EQ(r.out.find("warning"), std::string::npos);
    EXPECT_NE(r.out.find(" Data points         =   128\n"), std::string::npos);
    EXPECT_NE(r.out.find(" Optimize values ?...:     Y\n"), std::string::npos);
    EXPECT_EQ(r.out.size(), quiet.size());  // the same records, two of them with other values
}

TEST(Program, FitAgainstAShorterSpectrumIsRefusedAndASimulationWarns) {
    pft::TempDir dir;
    pft::ParFile p = simpleFile(dir);
    std::string exp;
    // 300 points 0.3125 G apart with intensities cycling from -3 to 3, fewer than the 512 points
    // of the simulation.
    for (int i = 0; i < 300; ++i) exp += std::to_string(3305.0 + i * 0.3125) + " " + std::to_string(i % 7 - 3) + "\n";
    dir.file("exp.txt", exp);
    p.load = "1";
    p.opt = "1";
    p.species[0].widths = "3.0 1 0.0 0";
    SplitRun fit = runSplit({dir.file("run.par", p.text())});
    EXPECT_EQ(fit.status, EXIT_ERRSTOP);
    EXPECT_NE(fit.out.find("\n ERROR:  Exp file has 300 points, the simulation 512 !"), std::string::npos) << fit.out;
    EXPECT_EQ(fit.out.find("Fit"), std::string::npos);  // no fit started
    EXPECT_NE(fit.err.find("exp.txt: 300 points, fewer than the simulation's 512: the fit is refused"),
              std::string::npos) << fit.err;
    EXPECT_FALSE(std::filesystem::exists(dir.path("prt.txt")));

    // The same short file without optimise is only compared: the run finishes, points 301 to 512
    // are compared with zeros, and a warning says so.
    p.opt = "0";
    SplitRun sim = runSplit({dir.file("run.par", p.text())});
    EXPECT_EQ(sim.status, EXIT_NORMAL);
    EXPECT_NE(sim.out.find("Final spectral error"), std::string::npos);
    EXPECT_NE(sim.err.find("exp.txt: 300 points, fewer than the simulation's 512; points 301 to 512 are compared "
                           "with zeros"), std::string::npos) << sim.err;
}
