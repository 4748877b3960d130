#include <gtest/gtest.h>

#include <sstream>

#include "report/errstop.hpp"
#include "driver/run.hpp"
#include "model/parfile.hpp"
#include "testutil.hpp"

using namespace pf;

namespace {

const char* const kBanner =
    "\n"
    " --------------------------------------------\n"
    " |      K.O.R.A.         V e l d i n        |\n"
    " |  EPR powder data simulation and fitting  |\n"
    " |       ORBEX  --  TAL  --  QZ Lab.        |\n"
    " --------------------------------------------\n";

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

RunResult run(const std::vector<std::string>& args, const std::string& stdinText = "") {
    std::istringstream in(stdinText);
    StringOut con;
    int st = runProgram(args, in, con, fixedClock());
    return {st, con.str()};
}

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
    RunResult r = run({par, "ignored", "args"});
    EXPECT_EQ(r.status, EXIT_NORMAL);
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
    std::filesystem::current_path(dir.path(""));
    RunResult ok = run({}, "run.par\r\n");
    std::string longName(40, 'a');
    RunResult cut = run({}, longName + "\n");
    std::filesystem::current_path(cwd);
    EXPECT_EQ(ok.status, EXIT_NORMAL);
    EXPECT_EQ(ok.out.rfind(std::string(kBanner) + " Enter parameter filename : \n Date", 0), 0u) << ok.out;
    EXPECT_EQ(cut.status, EXIT_TEXTERROR);
    EXPECT_NE(cut.out.find("*ERR* cannot open file '" + std::string(32, 'a') + "'"), std::string::npos) << cut.out;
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
    std::string last = r.out.substr(r.out.find("Loading parameters...\n") + 22);
    EXPECT_EQ(last.rfind("*ERR* cannot open file", 0), 0u) << last;
    EXPECT_EQ(std::count(last.begin(), last.end(), '\n'), 1);
}

// An output that cannot be written is found before the spectrum is loaded and
// the fit runs, not after it.
TEST(Program, UnwritableOutputsStopBeforeAnyWork) {
    pft::TempDir dir;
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
        p.prt = c.prt.empty() ? dir.path("").string() : dir.path(c.prt).string();
        RunResult r = run({dir.file("run.par", p.text())});
        EXPECT_EQ(r.status, EXIT_TEXTERROR) << c.sim << " " << c.prt;
        const std::string named = c.named.empty() ? dir.path("").string() : dir.path(c.named).string();
        EXPECT_NE(r.out.find("\n*ERR* cannot create file '" + named + "': " + c.reason + "\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("No experimental data"), std::string::npos) << "the loader ran first";
        EXPECT_EQ(r.out.find("Simplex"), std::string::npos);
    }
}

TEST(ErrStopBlock, MessageFillsSixtyFourColumns) {
    std::string msg(64, 'm');
    try {
        ERRSTOP(msg + "overflow");
    } catch (const ErrStop& e) {
        ASSERT_EQ(e.records().size(), 7u);
        EXPECT_EQ(e.records()[2], " ERROR:  " + msg);
        EXPECT_EQ(e.records()[4], " *** STOP ***");
    }
}
