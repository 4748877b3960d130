// Files that are not what they seem, as the three programs meet them: a
// directory or an unreadable stream as input, FIFOs, a device, a symbolic link
// and a file size limit as output, a full or closed standard output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "model/parfile.hpp"
#include "testutil.hpp"

namespace {

namespace fs = std::filesystem;

// The exit status of the shell (128 plus the signal number when it was killed) and the full text
// of the captured standard output and standard error.
struct Result {
    int status;
    std::string out, err;
};

// ClosedPipe hands the child a pipe whose read end is closed before anything runs, so any write to
// standard output meets a broken pipe.
enum class Stdout { File, ClosedPipe };

// Runs a shell command in dir with standard output to out.txt (or a pipe
// whose reader has gone), standard error to err.txt, and an optional limit of
// the size of files written (RLIMIT_FSIZE, in bytes).
Result runIn(const pft::TempDir& dir, const std::string& cmd, Stdout where = Stdout::File, rlim_t fsize = 0) {
    // The braces make both redirections cover the whole command, including background writers and
    // pipes inside cmd; with ClosedPipe no stdout redirection is added, so the pipe set up below
    // stays in place.
    const std::string d = dir.path("").string();
    const std::string full = "cd '" + d + "' && { " + cmd + "; } 2>'" + d + "/err.txt'" +
                             (where == Stdout::File ? " >'" + d + "/out.txt'" : "");
    // Removed first so that output left by an earlier run in the same folder is never read as this
    // run's.
    fs::remove(dir.path("out.txt"));
    const pid_t pid = fork();
    if (pid == 0) {
        // Set in the child after fork, so only the shell and the programs it starts inherit it;
        // the soft and hard limits are equal, and the kernel refuses any write past fsize bytes.
        if (fsize) {
            rlimit r{fsize, fsize};
            setrlimit(RLIMIT_FSIZE, &r);
        }
        if (where == Stdout::ClosedPipe) {
            int p[2];
            // Statuses 126 and 127 mark a failure to set up the child, so the case fails on its
            // status instead of running the wrong command.
            if (pipe(p) != 0) _exit(126);
            close(p[0]);
            dup2(p[1], 1);
        }
        // Calling _exit after a failed exec leaves the parent's atexit handlers and buffered test
        // output alone in the child.
        execl("/bin/sh", "sh", "-c", full.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // A child killed by a signal reports 128 plus the signal number, as shells do: SIGPIPE, number
    // 13, gives 141.
    return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), pft::TempDir::read(dir.path("out.txt")),
            pft::TempDir::read(dir.path("err.txt"))};
}

// The files of the folder but the console captures, sorted.
std::string listing(const pft::TempDir& dir) {
    // Walks subfolders too and names each entry relative to the folder, so a nested file shows as
    // real/target.txt and folders themselves appear; the joined list ends in a space, and an empty
    // folder gives an empty string.
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir.path(""))) {
        const std::string n = e.path().lexically_relative(dir.path("")).string();
        if (n != "out.txt" && n != "err.txt") names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    std::string s;
    for (const auto& n : names) s += n + " ";
    return s;
}

// Program paths wrapped in single quotes, ready to splice into shell commands.
const std::string kBin = "'" POWDERFIT_BINARY "'";
const std::string kImport = "'" POWDERFIT_IMPORT "'";
const std::string kPlot = "'" POWDERFIT_PLOT "'";
const std::string kOld = "old contents\r\n";
// Three rows of field and intensity, used as a measured spectrum and as import input.
const std::string kTwoCols = "3300 1\n3301 2\n3302 3\n";

// A one-species run writing its simulation file to `sim`.
std::string parText(const std::string& sim, const std::string& exp = "exp.txt", const std::string& load = "0") {
    pft::ParFile p;
    p.species.resize(1);
    p.sim = sim;
    p.exp = exp;
    p.load = load;
    return p.text();
}

// A one-species simulation file from these settings: 512 rows of 20 bytes, 10240 bytes in all,
// starting at field 3305.000.
bool isSimFile(const std::string& s) { return s.size() == 512 * 20 && s.rfind("3305.000, ", 0) == 0; }

// One scenario. outEnds is matched only against the end of standard output, so the banner may come
// before it, while err must match in full.
struct Case {
    const char* what;
    std::function<bool(const pft::TempDir&)> setup;  // false when the special file could not be made
    std::string cmd;
    Stdout where;
    rlim_t fsize;
    int status;
    std::string outEnds, err;                        // end of standard output, all of standard error
    std::function<void(const pft::TempDir&)> check;  // nothing lost or replaced
};

// Makes a character device with major number 1 and the given minor number; mknod usually needs
// privilege, so false means the node could not be made.
bool makeNode(const pft::TempDir& dir, const char* name, unsigned minor) {
    return mknod(dir.path(name).c_str(), S_IFCHR | 0666, makedev(1, minor)) == 0;
}

// Each case gets a fresh folder, so no case sees another case's files; a failed setup stops the
// case, and a wrong status prints both captured streams.
void runCase(const Case& c) {
    SCOPED_TRACE(c.what);
    pft::TempDir dir;
    ASSERT_TRUE(c.setup(dir));
    const Result r = runIn(dir, c.cmd, c.where, c.fsize);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // The size test comes first, so the compare offset cannot wrap below zero.
    EXPECT_TRUE(r.out.size() >= c.outEnds.size() &&
                r.out.compare(r.out.size() - c.outEnds.size(), c.outEnds.size(), c.outEnds) == 0)
        << r.out;
    EXPECT_EQ(r.err, c.err);
    if (c.check) c.check(dir);
}

}  // namespace

TEST(SpecialFiles, InputsOutputsAndTheConsole) {
    const auto none = [](const pft::TempDir&) { return true; };
    const auto runPar = [](const std::string& text) {
        return [text](const pft::TempDir& d) { d.file("run.par", text); return true; };
    };
    // powderfit itself ends with 2 on an *ERR* failure, while import and plot end with 1. The FIFO
    // cases start their writer in a background subshell and wrap the program in timeout 60, so a
    // blocked open or a second read fails the case after a minute instead of hanging the suite.
    const Case cases[] = {
        {"a directory as parameter file", none, kBin + " .", Stdout::File, 0, 2,
         "Loading parameters...\n*ERR* cannot open file '.': Is a directory\n", "",
         [](const pft::TempDir& d) { EXPECT_EQ(listing(d), ""); }},
        {"a directory as measured spectrum",
         [](const pft::TempDir& d) { fs::create_directory(d.path("expdir")); d.file("run.par", parText("sim.txt", "expdir", "1")); return true; },
         kBin + " run.par", Stdout::File, 0, 2,
         "*ERR* cannot open file 'expdir': Is a directory\n", "",
         [](const pft::TempDir& d) { EXPECT_EQ(listing(d), "expdir run.par "); }},
        {"a read error after the open", none, kBin + " /proc/self/mem", Stdout::File, 0, 2,
         "*ERR* cannot read file '/proc/self/mem': Input/output error\n", "", nullptr},
        {"import: a directory", none, kImport + " . out2.txt", Stdout::File, 0, 1,
         "powderfit-import: .: cannot open: Is a directory\n", "",
         [](const pft::TempDir& d) { EXPECT_EQ(listing(d), ""); }},
        {"import: a read error", none, kImport + " /proc/self/mem out2.txt", Stdout::File, 0, 1,
         "powderfit-import: /proc/self/mem: cannot read: Input/output error\n", "", nullptr},
        {"plot: a directory", none, kPlot + " . x.svg", Stdout::File, 0, 1,
         "powderfit-plot: .: cannot open: Is a directory\n", "", nullptr},
        {"a FIFO as parameter file",
         [](const pft::TempDir& d) { d.file("src.par", parText("sim.txt")); return mkfifo(d.path("run.par").c_str(), 0600) == 0; },
         "(cat src.par > run.par &) && timeout 60 " + kBin + " run.par", Stdout::File, 0, 0,
         "Finished !\n", "", [](const pft::TempDir& d) { EXPECT_TRUE(isSimFile(pft::TempDir::read(d.path("sim.txt")))); }},
        {"import: BES3T data from a FIFO, found without opening it",  // a probe would eat the data and wait again
         [](const pft::TempDir& d) {
             // IRFMT C gives one byte per point: the three bytes of "abc" become 97, 98 and 99 at
             // fields 3300, 3301 and 3302, three points spread over a width of 2.
             d.file("m.DSC", "BSEQ LIT\nIRFMT C\nXTYP IDX\nXPTS 3\nXMIN 3300\nXWID 2\n");
             // The printf writer blocks until the importer opens m.DTA, then writes its three
             // bytes once; a second open would find no writer and wait until the timeout.
             return mkfifo(d.path("m.DTA").c_str(), 0600) == 0;
         },
         "(printf 'abc' > m.DTA &) && timeout 60 " + kImport + " m.DSC two.txt", Stdout::File, 0, 0,
         "Written             : two.txt\n", "",
         [](const pft::TempDir& d) { EXPECT_EQ(pft::TempDir::read(d.path("two.txt")), "3300.0000 97\r\n3301.0000 98\r\n3302.0000 99\r\n"); }},
        {"import: standard input", none, "printf '" + kTwoCols + "' | " + kImport + " /dev/stdin two.txt", Stdout::File, 0, 0,
         "Written             : two.txt\n", "",
         [](const pft::TempDir& d) { EXPECT_EQ(pft::TempDir::read(d.path("two.txt")), "3300.0000 1\r\n3301.0000 2\r\n3302.0000 3\r\n"); }},
        {"a FIFO as the plot's output",
         [](const pft::TempDir& d) { d.file("s.txt", "3300, 1\r\n3301, 2\r\n"); return mkfifo(d.path("p.svg").c_str(), 0600) == 0; },
         "(cat p.svg > got.svg &) && timeout 60 " + kPlot + " s.txt p.svg", Stdout::File, 0, 0, "-> p.svg\n", "",
         [](const pft::TempDir& d) {
             // p.svg must still be the FIFO afterwards, not a regular file put in its place, and
             // no other file may appear; got.svg holds what the reader received through it.
             EXPECT_EQ(listing(d), "got.svg p.svg s.txt ");
             struct stat st;
             EXPECT_TRUE(stat(d.path("p.svg").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
         }},
        {"/dev/stdout as simulation file, standard output a pipe",  // not a path to follow: written in place
         runPar(parText("/dev/stdout")), kBin + " run.par | cat", Stdout::File, 0, 0, "Finished !\n", "",
         [](const pft::TempDir& d) { EXPECT_EQ(listing(d), "run.par "); }},
        {"/dev/stdout as simulation file, standard output a file", runPar(parText("/dev/stdout")), kBin + " run.par",
         Stdout::File, 0, 0, "Finished !\n", "", [](const pft::TempDir& d) {
             // With standard output a file, the simulation text lands in the same out.txt after
             // the "Spectral data" console line and the banner survives, so the program appended
             // in order rather than truncating or replacing the file.
             const std::string out = pft::TempDir::read(d.path("out.txt"));
             EXPECT_NE(out.find("Spectral data"), std::string::npos);
             EXPECT_LT(out.find("Spectral data"), out.find("3305.000, ")) << "in order, nothing replaced";
             EXPECT_NE(out.find("K.O.R.A."), std::string::npos);
             EXPECT_EQ(listing(d), "run.par ");
         }},
        {"a symbolic link as simulation file",
         [](const pft::TempDir& d) {
             // sim.txt is a relative link into real/, pointing to a file of mode 0604 that holds
             // kOld; the program must write the target through the link.
             fs::create_directory(d.path("real"));
             d.file("real/target.txt", kOld);
             chmod(d.path("real/target.txt").c_str(), 0604);
             fs::create_symlink("real/target.txt", d.path("sim.txt"));
             d.file("run.par", parText("sim.txt"));
             return true;
         },
         kBin + " run.par", Stdout::File, 0, 0, "Finished !\n", "",
         [](const pft::TempDir& d) {
             EXPECT_TRUE(fs::is_symlink(d.path("sim.txt"))) << "the link stays";
             EXPECT_TRUE(isSimFile(pft::TempDir::read(d.path("real/target.txt"))));
             // The target keeps its 0604 mode, and no temporary file is left beside the link or
             // the target.
             EXPECT_EQ(fs::status(d.path("real/target.txt")).permissions(), static_cast<fs::perms>(0604));
             EXPECT_EQ(listing(d), "real real/target.txt run.par sim.txt ");
         }},
        {"a file size limit", runPar(parText("sim.txt")), "echo old > sim.txt && " + kBin + " run.par", Stdout::File, 4096, 2,
         "*ERR* error writing file 'sim.txt': File too large\n", "",
         [](const pft::TempDir& d) {
             // The 4096-byte limit is below the 10240 bytes of a simulation file, so the write
             // fails part way; sim.txt still reading "old\n" shows the new text never went
             // straight into it.
             EXPECT_EQ(pft::TempDir::read(d.path("sim.txt")), "old\n") << "the old file stays";
             EXPECT_EQ(listing(d), "run.par sim.txt ");
         }},
        {"a full standard output", runPar(parText("sim.txt")), kBin + " run.par >/dev/full", Stdout::File, 0, 2, "",
         "powderfit: error writing standard output: No space left on device\n",
         [](const pft::TempDir& d) { EXPECT_TRUE(isSimFile(pft::TempDir::read(d.path("sim.txt")))); }},
        {"import: a full standard output", [](const pft::TempDir& d) { d.file("in.txt", kTwoCols); return true; },
         kImport + " in.txt two.txt >/dev/full", Stdout::File, 0, 1, "",
         "powderfit-import: error writing standard output: No space left on device\n", nullptr},
        {"plot: a full standard output", [](const pft::TempDir& d) { d.file("s.txt", "3300, 1\r\n3301, 2\r\n"); return true; },
         kPlot + " s.txt >/dev/full", Stdout::File, 0, 1, "",
         "powderfit-plot: error writing standard output: No space left on device\n", nullptr},
        {"a closed pipe", runPar(parText("sim.txt")), kBin + " run.par", Stdout::ClosedPipe, 0, 0, "", "",
         [](const pft::TempDir& d) { EXPECT_TRUE(isSimFile(pft::TempDir::read(d.path("sim.txt")))) << "the run goes on"; }},
        {"import: a closed pipe", [](const pft::TempDir& d) { d.file("in.txt", kTwoCols); return true; },
         kImport + " in.txt two.txt", Stdout::ClosedPipe, 0, 0, "", "",
         [](const pft::TempDir& d) { EXPECT_EQ(listing(d), "in.txt two.txt "); }},
        {"a parameter file name past the capacity", none, kBin + " " + std::string(129, 'p'), Stdout::File, 0, 2,
         "*ERR* parameter file name has 129 characters; at most 128 are allowed\n", "", nullptr},
    };
    for (const Case& c : cases) runCase(c);
}

// An output naming one of the run's inputs, or another of its outputs, is
// refused before any work; the input stays as it was.  (powderfit a.par
// --results a.par used to replace the parameter file with JSON.)
TEST(SpecialFiles, AnOutputOnAnInputOrOnAnotherOutputIsRefused) {
    // The parameter text that every untouched check compares run.par against.
    const std::string par = parText("sim.txt");
    // files(text) returns a setup that writes run.par (par unless text is given), the measured
    // exp.txt, an empty o.toml and a sub folder, which is the exact set untouched expects
    // afterwards.
    const auto files = [par](std::string text = "") {
        if (text.empty()) text = par;
        return [text](const pft::TempDir& d) {
            d.file("run.par", text);
            d.file("exp.txt", kTwoCols);
            d.file("o.toml", "");
            fs::create_directory(d.path("sub"));
            return true;
        };
    };
    // A fit run whose printout file is sim.txt, the same name the expected message gives for the
    // simulation file.
    pft::ParFile fit;
    fit.species.resize(1);
    fit.load = fit.opt = "1";
    fit.prt = "sim.txt";
    // The inputs must be byte for byte as written and the folder must have no new entry, so the
    // refusal came before any file was opened for writing.
    const auto untouched = [par](const pft::TempDir& d) {
        EXPECT_EQ(pft::TempDir::read(d.path("run.par")), par);
        EXPECT_EQ(pft::TempDir::read(d.path("exp.txt")), kTwoCols);
        EXPECT_EQ(listing(d), "exp.txt o.toml run.par sub ");
    };
    // The first ending is for an output landing on an input, the second for two outputs sharing
    // one file.
    const std::string onInput = ": an output may not replace an input\n", onOutput = ": each output needs a file of its own\n";
    // Sameness is judged by file, not by spelling: ./exp.txt, sub/../sim.txt and a link all match;
    // a character device such as /dev/null may be named by several outputs, and that run succeeds.
    const Case cases[] = {
        {"results on the parameter file", files(), kBin + " run.par --results run.par", Stdout::File, 0, 2,
         "*ERR* results file 'run.par' is the same file as the parameter file 'run.par'" + onInput, "", untouched},
        {"results on the parameter file through a link", [files](const pft::TempDir& d) {
             // The link target is relative to sub/, so sub/r.json names run.par itself; the check
             // must resolve the link rather than compare names.
             const bool made = files()(d);
             fs::create_symlink("../run.par", d.path("sub/r.json"));
             return made;
         }, kBin + " run.par --results sub/r.json", Stdout::File, 0, 2,
         "*ERR* results file 'sub/r.json' is the same file as the parameter file 'run.par'" + onInput, "",
         [](const pft::TempDir& d) { EXPECT_TRUE(fs::is_symlink(d.path("sub/r.json"))); }},
        {"simulation file on the parameter file", files(parText("run.par")), kBin + " run.par", Stdout::File, 0, 2,
         "*ERR* simulation file 'run.par' is the same file as the parameter file 'run.par'" + onInput, "",
         [](const pft::TempDir& d) { EXPECT_EQ(pft::TempDir::read(d.path("run.par")), parText("run.par")); }},
        {"simulation file on the measured file", files(parText("./exp.txt", "exp.txt", "1")), kBin + " run.par", Stdout::File, 0, 2,
         "*ERR* simulation file './exp.txt' is the same file as the measured spectrum file 'exp.txt'" + onInput, "",
         [](const pft::TempDir& d) { EXPECT_EQ(pft::TempDir::read(d.path("exp.txt")), kTwoCols); }},
        {"results on the fit options file", files(), kBin + " run.par --fit-options o.toml --results o.toml", Stdout::File, 0, 2,
         "*ERR* results file 'o.toml' is the same file as the fit options file 'o.toml'" + onInput, "", untouched},
        {"results on the simulation file, a new name spelt otherwise", files(), kBin + " run.par --results sub/../sim.txt",
         Stdout::File, 0, 2, "*ERR* results file 'sub/../sim.txt' is the same file as the simulation file 'sim.txt'" + onOutput,
         "", untouched},
        {"printout on the simulation file", files(fit.text()), kBin + " run.par", Stdout::File, 0, 2,
         "*ERR* printout file 'sim.txt' is the same file as the simulation file 'sim.txt'" + onOutput, "",
         [](const pft::TempDir& d) { EXPECT_EQ(listing(d), "exp.txt o.toml run.par sub "); }},
        {"devices are shared, not replaced", files(parText("/dev/null")), kBin + " run.par --results /dev/null",
         Stdout::File, 0, 0, "Finished !\n", "",
         [](const pft::TempDir& d) { EXPECT_EQ(listing(d), "exp.txt o.toml run.par sub "); }},
        {"import: OUT on IN", files(), kImport + " exp.txt exp.txt", Stdout::File, 0, 1,
         "powderfit-import: output file 'exp.txt' is the same file as the input file 'exp.txt'" + onInput, "", untouched},
        {"import: OUT on the companion data file", [](const pft::TempDir& d) {
             // The importer reads m.DTA beside m.DSC, so writing its output there would replace
             // the data it reads.
             d.file("m.DSC", "BSEQ LIT\nIRFMT C\nXTYP IDX\nXPTS 3\nXMIN 3300\nXWID 2\n");
             d.file("m.DTA", "abc");
             return true;
         }, kImport + " m.DSC m.DTA", Stdout::File, 0, 1,
         "powderfit-import: output file 'm.DTA' is the same file as the input's companion file 'm.DTA'" + onInput, "",
         [](const pft::TempDir& d) { EXPECT_EQ(pft::TempDir::read(d.path("m.DTA")), "abc"); }},
        {"import: OUT on the --grid parameter file", files(), kImport + " exp.txt run.par --grid run.par", Stdout::File, 0, 1,
         "powderfit-import: output file 'run.par' is the same file as the --grid parameter file 'run.par'" + onInput, "", untouched},
        {"plot: the SVG file named after an input that is one", [](const pft::TempDir& d) {
             // Given only an input, the plot names its SVG after that input, which here is s.svg
             // itself; the file holds spectrum text despite its suffix.
             d.file("s.svg", "3300, 1\r\n3301, 2\r\n");
             return true;
         }, kPlot + " s.svg", Stdout::File, 0, 1,
         "powderfit-plot: *ERR* SVG file 's.svg' is the same file as the simulation file 's.svg'" + onInput, "",
         [](const pft::TempDir& d) { EXPECT_EQ(pft::TempDir::read(d.path("s.svg")), "3300, 1\r\n3301, 2\r\n"); }},
    };
    for (const Case& c : cases) runCase(c);
}

// Character devices made in the scratch folder (never the machine's own /dev):
// devices 1,3 (null) and 1,7 (full) of Linux.
TEST(SpecialFiles, DevicesAsOutput) {
    {
        // The probe folder and its node are removed at the end of this scope; where mknod is
        // refused, the whole test is skipped rather than failed.
        pft::TempDir probe;
        if (!makeNode(probe, "probe", 3)) GTEST_SKIP() << "mknod is not permitted here";
    }
    const Case cases[] = {
        {"a character device as simulation file",
         [](const pft::TempDir& d) { d.file("run.par", parText("nul")); return makeNode(d, "nul", 3); },
         kBin + " run.par", Stdout::File, 0, 0, "Finished !\n", "",
         [](const pft::TempDir& d) {
             // The node must still be a character device, not a regular file put in its place, and
             // no other entry may appear.
             struct stat st;
             ASSERT_EQ(lstat(d.path("nul").c_str(), &st), 0);
             EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device stays";
             EXPECT_EQ(listing(d), "nul run.par ");
         }},
        {"a full device as simulation file",
         [](const pft::TempDir& d) { d.file("run.par", parText("full")); return makeNode(d, "full", 7); },
         kBin + " run.par", Stdout::File, 0, 2, "*ERR* error writing file 'full': No space left on device\n", "",
         [](const pft::TempDir& d) { EXPECT_EQ(listing(d), "full run.par "); }},
    };
    for (const Case& c : cases) runCase(c);
}

// Everything printed before an error comes first, in order: the banner, then the diagnostic.
TEST(SpecialFiles, ConsoleOutputBeforeAnErrorIsKept) {
    pft::TempDir dir;
    // A directory as parameter file makes the run fail, but its standard output must still open
    // with the banner, so the text printed before the error was flushed first.
    const Result r = runIn(dir, kBin + " .");
    EXPECT_EQ(r.out.rfind("\n --------------------------------------------\n |      K.O.R.A.", 0), 0u) << r.out;
}
