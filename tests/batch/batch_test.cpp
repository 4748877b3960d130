#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "batch/collect.hpp"
#include "batch/commands.hpp"
#include "batch/manifest.hpp"
#include "powderfit/modelfile.hpp"
#include "testutil.hpp"

namespace fs = std::filesystem;
using pf::batch::parseCsv;
using pf::batch::parseManifest;
using pf::batch::UsageError;

namespace {

std::string example(const std::string& name) { return std::string(POWDERFIT_EXAMPLES) + "/" + name; }

// The batch program with arguments, run in `cwd` (with environment settings `env`).
pft::Proc batch(const std::string& cwd, const std::string& args, const std::string& env = "") {
    return pft::sh("cd '" + cwd + "' && " + env + " '" POWDERFIT_BATCH "' " + args + " </dev/null");
}

// A folder with the nitroxide fit example in data/ and a manifest in jobs/
// that names its files from there (../data/...).
struct Series {
    pft::TempDir dir;
    std::string root = dir.path("").string();
    Series() {
        fs::create_directories(dir.path("data"));
        fs::create_directories(dir.path("jobs"));
        fs::copy_file(example("nitroxide_fit.par"), dir.path("data/fit.par"));
        fs::copy_file(example("nitroxide_measured.txt"), dir.path("data/measured.txt"));
    }
    // A manifest of rows "PARFILE,MEASURED,SEED,NAME" given in full.
    std::string manifest(const std::vector<std::string>& rows, const std::string& name = "jobs/m.csv") const {
        std::string text = "parfile,measured,seed,name\n";
        for (const std::string& r : rows) text += r + "\n";
        return dir.file(name, text);
    }
    std::string read(const std::string& name) const { return pft::TempDir::read(dir.path(name)); }
    bool has(const std::string& name) const { return fs::exists(dir.path(name)); }
    // Sets the values of the line with `label` in a parameter file.
    void setLine(const std::string& file, const std::string& label, const std::string& values) const {
        std::string par = read(file);
        const std::size_t at = par.find(label);
        ASSERT_NE(at, std::string::npos) << label;
        par.replace(at + label.size(), par.find('\n', at) - at - label.size(), values);
        dir.file(file, par);
    }
    // data/fit.par with the optimise flag off: rows that only simulate, quickly.
    void simulateOnly() const { setLine("data/fit.par", "'Optimize        ' ", "0"); }
};

std::string goodRow(int seed, const std::string& name) {
    return "../data/fit.par,../data/measured.txt," + std::to_string(seed) + "," + name;
}

// Rows named PREFIX1 .. PREFIXn, with seeds from `seed0` + 1 on.
std::vector<std::string> goodRows(int n, const std::string& prefix, int seed0) {
    std::vector<std::string> rows;
    for (int i = 1; i <= n; ++i) {
        std::string name = prefix;
        name += std::to_string(i);
        rows.push_back(goodRow(seed0 + i, name));
    }
    return rows;
}

// Files left behind by writes that did not finish.
int temporaries(const fs::path& dir) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".tmp") != std::string::npos) ++n;
    return n;
}

// The lines of a text.
std::vector<std::string> linesOf(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> r;
    for (std::string l; std::getline(in, l);) r.push_back(l);
    return r;
}

}  // namespace

// ---- manifest ------------------------------------------------------------------

TEST(BatchCsv, FieldsFollowTheCsvRules) {
    struct Case {
        std::string text;
        std::vector<std::vector<std::string>> want;
        const char* why;
    } cases[] = {
        {"a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}, "plain"},
        {"a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}, "CR LF line ends"},
        {"a,b\n1,2", {{"a", "b"}, {"1", "2"}}, "no line end after the last row"},
        {"\xEF\xBB\xBF" "a,b\n", {{"a", "b"}}, "a byte order mark is dropped"},
        {"a,b\n\n  \n1,2\n\n", {{"a", "b"}, {"1", "2"}}, "blank lines are skipped"},
        {"a , b\n", {{"a", "b"}}, "blanks around unquoted fields dropped"},
        {"\"x, y\",\"say \"\"hi\"\"\"\n", {{"x, y", "say \"hi\""}}, "commas and doubled quotes inside quotes"},
        {"\" kept \",z\n", {{" kept ", "z"}}, "blanks inside quotes kept"},
        {"\"two\nlines\",z\n", {{"two\nlines", "z"}}, "a line break inside quotes"},
        {"a,,\n", {{"a", "", ""}}, "empty fields"},
        {",\n", {{"", ""}}, "a row of empty fields is a row"},
    };
    for (const Case& c : cases) {
        std::vector<std::vector<std::string>> got;
        for (const auto& r : parseCsv(c.text, "m.csv")) got.push_back(r.fields);
        EXPECT_EQ(got, c.want) << c.why;
    }
    // Records know the line they start on, past multi-line fields.
    const auto recs = parseCsv("h\n\"a\nb\"\n\nc\n", "m.csv");
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[1].line, 2);
    EXPECT_EQ(recs[2].line, 5);
}

TEST(BatchManifest, BadManifestsNameTheLineAndWhatWasExpected) {
    struct Case {
        std::string text;
        std::string message;
        const char* why;
    } cases[] = {
        {"", "m.csv:1: expected a header line", "empty"},
        {"parfile,seed\n", "m.csv:1: expected a column named measured", "a required column missing"},
        {"parfile,measured,parfile\n", "m.csv:1: the column \"parfile\" is named twice", "a column twice"},
        {"parfile,measured\na.par\n", "m.csv:2: expected 2 fields as in the header, got 1", "too few fields"},
        {"parfile,measured\na.par,\"b.txt\n", "m.csv:2: a quoted field is not closed", "unclosed quote"},
        {"parfile,measured\na.par,b\"c\n", "m.csv:2: a quote inside an unquoted field", "stray quote"},
        {"parfile,measured\n\"a\"x,b\n", "m.csv:2: expected a comma or the end of the line after a quoted field",
         "text after a closing quote"},
        {"parfile,measured\n,b.txt\n", "m.csv:2: expected a parameter file", "empty parfile"},
        {"parfile,measured,seed\na,b,-1\n", "m.csv:2: expected a seed from 0 to 2147483647, got \"-1\"", "negative seed"},
        {"parfile,measured,seed\na,b,2147483648\n", "m.csv:2: expected a seed from 0 to 2147483647", "seed too big"},
        {"parfile,measured,seed\na,b,1e3\n", "m.csv:2: expected a seed", "not a whole number"},
        {"parfile,measured,name\na,b,x/y\n", "m.csv:2: expected a name usable as a file name", "slash in a name"},
        {"parfile,measured,name\na,b,..\n", "m.csv:2: expected a name usable as a file name", "name .."},
        {"parfile,measured\na,d1/s.txt\nb,d2/s.txt\n", "m.csv:3: the name \"s\" is already used on line 2",
         "default names collide"},
        {"parfile,measured,name\na,b,x\na,c,x.error\n", "m.csv:3: the name \"x.error\" would overwrite the failure record",
         "a results file on a failure record"},
        {"parfile,measured,name\na,b," + std::string(231, 'n') + "\n", "m.csv:2: expected a name of at most 230 bytes, got 231",
         "NAME.error.json's temporary file would not fit a file name"},
        {"parfile,measured,name\na,b,t\xff" "300\n", "m.csv:2: expected a name in UTF-8", "a name in Latin-1"},
        {"parfile,measured\na,t\xb5.txt\n", "m.csv:2: expected a name in UTF-8 (it names the row in its records and the "
                                            "table); add a name column and give the row a name in UTF-8",
         "a name taken from a measured file named in Latin-1"},
        {"parfile,measured\nm.TOML,s.txt\n",
         "m.csv:2: the model file \"m.TOML\" names its measured files itself: expected an empty measured cell, got \"s.txt\"",
         "a model file with a measured cell (the suffix in any case)"},
        {"parfile,measured,options\nm.toml,,o.toml\n",
         "m.csv:2: the model file \"m.toml\" holds its fit settings itself ([fit]): expected an empty options cell",
         "a model file with an options file"},
        {"parfile,measured\na.par,\n", "m.csv:2: expected a spectrum file in the measured column",
         "a parameter file still needs its measured file"},
    };
    for (const Case& c : cases) {
        try {
            parseManifest(c.text, "m.csv");
            ADD_FAILURE() << "accepted: " << c.why;
        } catch (const UsageError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.why << ": " << e.what();
        }
    }
}

TEST(BatchManifest, PathsAreTakenFromTheManifestsFolder) {
    const auto m = parseManifest("measured,parfile,notes,name\n"
                                 "../spectra/t250.DSC,fit.par,250 K,\n"
                                 "/abs/s.txt,/abs/fit.par,\"x, y\",named\n",
                                 "/work/series/jobs/m.csv");
    ASSERT_EQ(m.rows.size(), 2u);
    EXPECT_EQ(m.rows[0].parPath, "/work/series/jobs/fit.par");
    EXPECT_EQ(m.rows[0].measuredPath, "/work/series/spectra/t250.DSC");
    EXPECT_EQ(m.rows[0].name, "t250");  // the measured file's name without its extension
    EXPECT_FALSE(m.rows[0].seed);
    EXPECT_EQ(m.rows[0].effectiveSeed, pf::batch::seedFromName("t250"));
    EXPECT_EQ(m.rows[1].parPath, "/abs/fit.par");  // absolute paths stay
    EXPECT_EQ(m.rows[1].name, "named");
    EXPECT_EQ(m.rows[1].line, 3);
}

// A model-file row: no measured file, named after the model; every row keeps
// the manifest's own columns in order.
TEST(BatchManifest, ModelFileRowsAndTheManifestsOwnColumns) {
    const auto m = parseManifest("temperature,parfile,measured,note\n"
                                 "250,models/cu.toml,,\"x, y\"\n"
                                 "300,fit.par,t300.txt,\n",
                                 "/work/series/m.csv");
    ASSERT_EQ(m.rows.size(), 2u);
    EXPECT_TRUE(m.rows[0].modelFile);
    EXPECT_EQ(m.rows[0].parPath, "/work/series/models/cu.toml");
    EXPECT_EQ(m.rows[0].measuredPath, "");
    EXPECT_EQ(m.rows[0].name, "cu");
    using Cells = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(m.rows[0].columns, (Cells{{"temperature", "250"}, {"note", "x, y"}}));
    EXPECT_FALSE(m.rows[1].modelFile);
    EXPECT_EQ(m.rows[1].columns, (Cells{{"temperature", "300"}, {"note", ""}}));
}

// ---- runs --------------------------------------------------------------------

namespace {

// `powderfit-batch run M --out out --jobs 1` started in the series' folder,
// its errors silenced; its process id (negative when fork failed).
pid_t startRun(const Series& s, const std::string& m) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(s.root.c_str()) != 0) _exit(99);
        freopen("/dev/null", "w", stderr);
        execl(POWDERFIT_BATCH, "powderfit-batch", "run", m.c_str(), "--out", "out", "--jobs", "1", nullptr);
        _exit(98);
    }
    return pid;
}

// A model file (one narrow line, its measured trace twice the model with a
// ripple) in data/, beside the parameter file of the series.
void addModel(const Series& s) {
    const std::string species = "[[species]]\nname = \"R\"\ng = [2.004, 2.004]\nlw_gauss = 4.0\n";
    const auto sim = powderfit::ModelFile::fromText(
                         "[[spectrum]]\nfrequency = 9.5\nfield = [3350.0, 3430.0]\npoints = 120\n" + species, "truth.toml")
                         .simulate(0);
    std::string measured;
    for (std::size_t i = 0; i < sim.field.size(); ++i)
        measured += std::to_string(sim.field[i]) + " " + std::to_string(2 * sim.intensity[i] + 0.003 * std::sin(7.0 * static_cast<double>(i))) + "\n";
    s.dir.file("data/line.txt", measured);
    s.dir.file("data/line.toml", "[[spectrum]]\nname = \"X\"\nfrequency = 9.5\nmeasured = \"line.txt\"\n" + species +
                                     "[vary]\n\"R.lw_gauss\" = [1.0, 10.0]\n");
}

}  // namespace

// A model-file row is fitted beside a parameter-file row: its results
// document carries the row, its simulation CSV and log are written, the table
// holds both rows' parameters and the manifest's own column; a measured file
// of the model changed since makes the row due.
TEST(BatchRun, ModelFileRowsBesideParameterFileRows) {
    Series s;
    addModel(s);
    const std::string m = s.dir.file("jobs/m.csv", "parfile,measured,temperature,name\n"
                                                   "../data/fit.par,../data/measured.txt,300 K,a\n"
                                                   "../data/line.toml,,250 K,\n");
    const auto r = batch(s.root, "run " + m + " --out out --jobs 2");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string doc = s.read("out/line.json");
    EXPECT_NE(doc.find("\"model_file\""), std::string::npos);
    EXPECT_NE(doc.find("\"columns\": {\n      \"temperature\": \"250 K\""), std::string::npos) << doc;
    EXPECT_EQ(s.read("out/line_sim.csv").rfind("spectrum,field,simulated,measured,residual,masked\nX,", 0), 0u);
    EXPECT_NE(s.read("out/line.log").find(" R.lw_gauss "), std::string::npos);
    const std::vector<std::string> rows = linesOf(pf::batch::collectTable(s.root + "out").csv);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].rfind("name,parfile,measured,temperature,status,final_error,evaluations,1.lw_pp,", 0), 0u) << rows[0];
    EXPECT_NE(rows[0].find(",R.lw_gauss,R.lw_gauss_sigma,X.scale,X.scale_sigma,message"), std::string::npos) << rows[0];
    EXPECT_EQ(rows[1].rfind("a,../data/fit.par,../data/measured.txt,300 K,ok,", 0), 0u) << rows[1];
    EXPECT_EQ(rows[2].rfind("line,../data/line.toml,,250 K,ok,", 0), 0u) << rows[2];
    const auto cells = [](const std::string& row) {  // no quoted cells in these rows
        std::vector<std::string> out;
        std::istringstream in(row);
        for (std::string c; std::getline(in, c, ',');) out.push_back(c);
        return out;
    };
    const auto header = cells(rows[0]);
    const std::size_t width = std::find(header.begin(), header.end(), "R.lw_gauss") - header.begin();
    ASSERT_LT(width, header.size());
    EXPECT_NEAR(std::stod(cells(rows[2])[width]), 4.0, 0.05) << rows[2];  // the width the trace was made with

    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s.dir.file("data/line.txt", s.read("data/line.txt"));  // rewritten since
    const auto again = batch(s.root, "run " + m + " --out out");
    EXPECT_NE(again.out.find("2 done, 0 failed, 2 total (1 up to date)"), std::string::npos) << again.out;

    // A row whose output would land on a file the model reads is refused before any fit.
    s.dir.file("data/line2.toml", "[[spectrum]]\nfrequency = 9.5\nmeasured = \"line_sim.csv\"\n"
                                  "[[species]]\ng = 2.0\nlw_gauss = 4.0\n");
    const std::string bad = s.dir.file("jobs/bad.csv", "parfile,measured,name\n../data/line2.toml,,line\n");
    const auto refused = batch(s.root, "run " + bad + " --out data");
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.out.find("would land on a file the model of line 2 (../data/line2.toml) reads"), std::string::npos)
        << refused.out;
}

// SIGTERM stops a model-file row in the middle of its fit (a global search
// far longer than the wait): the run ends promptly with status 130 and the
// row leaves nothing.
TEST(BatchRun, AModelFileRowIsStoppedInTheMiddleOfItsFit) {
    Series s;
    addModel(s);
    std::string model = s.read("data/line.toml");
    s.dir.file("data/line.toml", model + "[fit]\nsearch = \"random\"\nstarts = 100000\n");
    const std::string m = s.dir.file("jobs/m.csv", "parfile,measured\n../data/line.toml,\n");
    const pid_t pid = startRun(s, m);
    ASSERT_GE(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // well inside the fit
    const auto t0 = std::chrono::steady_clock::now();
    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.5);  // the whole search takes seconds
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 130);
    EXPECT_FALSE(s.has("out/line.json") || s.has("out/line.error.json") || s.has("out/line.log"));
    EXPECT_EQ(temporaries(s.dir.path("out")), 0);
}

// Run from another folder, with the manifest's relative paths; a bad row among
// good ones fails alone, with its message in the table and on standard error.
TEST(BatchRun, FailingRowAmongGoodOnesFailsAlone) {
    Series s;
    s.dir.file("data/broken.par", "not a parameter file\n");
    const std::string m = s.manifest({goodRow(1, "a"), "../data/broken.par,../data/measured.txt,,broken",
                                      "../data/fit.par,../data/nothere.txt,,missing", goodRow(2, "b")});
    fs::create_directories(s.dir.path("elsewhere"));
    const auto r = batch(s.root + "elsewhere", "run " + m + " --out ../out --jobs 2");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("powderfit-batch: broken: *ERR*"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2 done, 2 failed, 4 total"), std::string::npos) << r.out;
    for (const char* f : {"out/a.json", "out/a_sim.txt", "out/a_prt.txt", "out/a.log", "out/b.json",
                          "out/broken.error.json", "out/missing.error.json", "out/broken.log"})
        EXPECT_TRUE(s.has(f)) << f;
    EXPECT_FALSE(s.has("out/broken.json"));
    EXPECT_NE(s.read("out/a.log").find("Finished !"), std::string::npos);

    const auto t = pf::batch::collectTable(s.root + "out");
    EXPECT_EQ(t.ok, 2);
    EXPECT_EQ(t.failed, 2);
    std::istringstream lines(t.csv);
    std::vector<std::string> rows;
    for (std::string l; std::getline(lines, l);) rows.push_back(l);
    ASSERT_EQ(rows.size(), 5u) << t.csv;
    EXPECT_EQ(rows[0].rfind("name,parfile,measured,status,final_error,evaluations,1.lw_pp,1.lw_pp_sigma,1.g_x,", 0), 0u);
    EXPECT_EQ(rows[1].rfind("a,../data/fit.par,../data/measured.txt,ok,", 0), 0u) << rows[1];  // manifest order
    EXPECT_EQ(rows[2].rfind("broken,../data/broken.par,../data/measured.txt,failed,,,", 0), 0u) << rows[2];
    EXPECT_NE(rows[3].find("nothere.txt: cannot open"), std::string::npos) << rows[3];
    EXPECT_EQ(rows[4].rfind("b,", 0), 0u);
}

// A partial run (rows missing, an input changed since) is completed by running
// again: rows with up-to-date results are skipped, the others done; --force
// redoes all, and the table does not change.
TEST(BatchRun, ResumesAfterAPartialRun) {
    Series s;
    fs::copy_file(s.dir.path("data/measured.txt"), s.dir.path("data/other.txt"));
    const std::string m = s.manifest({goodRow(1, "a"), goodRow(2, "b"), "../data/fit.par,../data/other.txt,3,c"});
    ASSERT_EQ(batch(s.root, "run " + m + " --out out --jobs 2").status, 0);
    const std::string table = pf::batch::collectTable(s.root + "out").csv;
    const auto when = [&](const char* f) { return fs::last_write_time(s.dir.path(f)); };
    const auto aTime = when("out/a.json");

    fs::remove(s.dir.path("out/b.json"));  // never finished
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s.dir.file("data/other.txt", s.read("data/other.txt"));  // rewritten since
    const auto cOld = when("out/c.json");
    const auto r = batch(s.root, "run " + m + " --out out --jobs 1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("3 done, 0 failed, 3 total (1 up to date)"), std::string::npos) << r.out;
    EXPECT_EQ(when("out/a.json"), aTime);
    EXPECT_TRUE(s.has("out/b.json"));
    EXPECT_NE(when("out/c.json"), cOld);
    EXPECT_EQ(pf::batch::collectTable(s.root + "out").csv, table);  // same seeds, same numbers

    const auto f = batch(s.root, "run " + m + " --out out --force");
    EXPECT_NE(f.out.find("3 done, 0 failed, 3 total; "), std::string::npos) << f.out;
    EXPECT_NE(when("out/a.json"), aTime);
    EXPECT_EQ(pf::batch::collectTable(s.root + "out").csv, table);

    // A row added and a seed changed in the manifest: those two rows are due, the others not.
    s.manifest({goodRow(1, "a"), goodRow(5, "b"), "../data/fit.par,../data/other.txt,3,c", goodRow(4, "d")});
    const auto g = batch(s.root, "run " + m + " --out out");
    EXPECT_NE(g.out.find("4 done, 0 failed, 4 total (2 up to date)"), std::string::npos) << g.out;
    EXPECT_NE(s.read("out/b.json").find("\"seed\": 5,"), std::string::npos);
}

// A fit options file per row: the row is fitted with a baseline and a mask,
// its results and the table carry the linear terms; an options file changed
// since makes the row due; a bad one fails that row alone, naming the key.
TEST(BatchRun, RowsWithFitOptions) {
    Series s;
    for (const char* f : {"nitroxide_baseline.par", "nitroxide_baseline.txt", "nitroxide_baseline.toml"})
        fs::copy_file(example(f), s.dir.path(std::string("data/") + f));
    s.dir.file("data/bad.toml", "baseline = 9\n");
    const std::string m = s.dir.file("jobs/m.csv",
                                     "parfile,measured,options,seed,name\n"
                                     "../data/nitroxide_baseline.par,../data/nitroxide_baseline.txt,../data/nitroxide_baseline.toml,7,with\n"
                                     "../data/nitroxide_baseline.par,../data/nitroxide_baseline.txt,,7,plain\n"
                                     "../data/nitroxide_baseline.par,../data/nitroxide_baseline.txt,../data/bad.toml,7,bad\n");
    const auto r = batch(s.root, "run " + m + " --out out --jobs 2");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("powderfit-batch: bad: *ERR* "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("key 'baseline'"), std::string::npos) << r.out;
    const std::string with = s.read("out/with.json");
    EXPECT_NE(with.find("\"options\": \"../data/nitroxide_baseline.toml\""), std::string::npos) << with;
    EXPECT_NE(with.find("\"linear_parameters\": ["), std::string::npos);
    EXPECT_EQ(s.read("out/plain.json").find("\"linear_parameters\""), std::string::npos);
    EXPECT_NE(s.read("out/with.log").find(" Fit options :"), std::string::npos);

    std::istringstream lines(pf::batch::collectTable(s.root + "out").csv);
    std::vector<std::string> rows;
    for (std::string l; std::getline(lines, l);) rows.push_back(l);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_NE(rows[0].find(",1.n1.A_z,1.n1.A_z_sigma,scale,scale_sigma,baseline.c0,baseline.c0_sigma,baseline.c1,"
                           "baseline.c1_sigma,message"),
              std::string::npos)
        << rows[0];
    EXPECT_TRUE(rows[2].ends_with(std::string(7, ','))) << rows[2];  // plain: three linear terms empty, no message

    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s.dir.file("data/nitroxide_baseline.toml", s.read("data/nitroxide_baseline.toml") + "# edited\n");
    const auto again = batch(s.root, "run " + m + " --out out");
    EXPECT_NE(again.out.find("3 total (1 up to date)"), std::string::npos) << again.out;  // plain only

    // Results edited by hand, the options no longer text: the row is due.
    std::string edited = s.read("out/plain.json");
    edited.replace(edited.find("\"seed_given\": true"), 18, "\"seed_given\": true, \"options\": 5");
    s.dir.file("out/plain.json", edited);
    const auto third = batch(s.root, "run " + m + " --out out");
    EXPECT_EQ(third.status, 1) << third.out;  // bad.toml only
    EXPECT_NE(third.out.find("3 total (1 up to date)"), std::string::npos) << third.out;  // with only
}

// A two-column file written to three decimals, on the parameter file's own
// axis (256 points from 3300 G in steps of 0.46875 G): its last field,
// 3419.531, lies below the axis's 3419.53125, so resampling refused it.  A row
// loads it point for point as the console program does: the same simulation
// file, measured column included, and the loader's lines in the log.
TEST(BatchRun, LoadsTheConsoleProgramsLayoutsAsTheConsoleDoes) {
    Series s;
    fs::copy_file(s.dir.path("data/fit.par"), s.dir.path("data/q.par"));
    s.setLine("data/q.par", "'Freq, centre, sw' ", "9.5  3360.0  120.0");
    s.setLine("data/q.par", "'Data points     ' ", "256");
    s.setLine("data/q.par", "'Optimize        ' ", "0");
    s.setLine("data/q.par", "'Experiment file ' ", "'q.txt'");
    std::string measured;
    for (int i = 0; i < 256; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "%.3f %.4f\n", 3300.0 + 0.46875 * i, 100.0 * std::sin(i / 9.0));
        measured += line;
    }
    s.dir.file("data/q.txt", measured);
    const std::string m = s.manifest({"../data/q.par,../data/q.txt,1,q"});
    const auto r = batch(s.root, "run " + m + " --out out");
    ASSERT_EQ(r.status, 0) << r.out;
    const auto console = pft::sh("cd '" + s.root + "data' && '" POWDERFIT_BINARY "' q.par </dev/null");
    ASSERT_EQ(console.status, 0) << console.out;
    EXPECT_EQ(s.read("out/q_sim.txt"), s.read("data/nitroxide_fit_sim.txt"));
    EXPECT_NE(s.read("out/q.log").find("Format        = Two column ASCII"), std::string::npos) << s.read("out/q.log");
}

// A row's files never land on an input or on another row's files: such a
// manifest is refused before any row runs, naming the line, and every file
// stays as it was.
TEST(BatchRun, RefusesOutputsOverInputs) {
    struct Case {
        std::string manifest;  // where, from the root
        std::string rows;      // below the header parfile,measured,seed,name,options
        std::string out;       // the output folder, from the root
        std::string link;      // "LINK>TARGET" (symbolic) or "LINK=TARGET" (hard), from the root
        std::string message;
        const char* why;
    } cases[] = {
        {"jobs/m.csv", "../data/fit.par,../data/t300.log,1,t300,\n", "data", "",
         "m.csv:2: data/t300.log, written by the row \"t300\", would land on the measured file of line 2 "
         "(../data/t300.log); choose another name or output folder",
         "the row's log over its measured file"},
        {"jobs/m.csv", "../data/fit.par,../data/t310_sim.txt,1,t310,\n", "data", "",
         "m.csv:2: data/t310_sim.txt, written by the row \"t310\", would land on the measured file of line 2",
         "its simulation file over its measured file"},
        {"jobs/m.csv", "../data/fit.par,../data/measured.txt,1,a,\n../data/p.json,../data/measured.txt,2,p,\n", "data", "",
         "m.csv:3: data/p.json, written by the row \"p\", would land on the parameter file of line 3", "a parameter file"},
        {"jobs/m.csv", "../data/fit.par,../data/measured.txt,1,a,b_prt.txt\n../data/fit.par,../data/measured.txt,2,b,\n",
         "jobs", "", "m.csv:3: jobs/b_prt.txt, written by the row \"b\", would land on the options file of line 2",
         "another row's options file"},
        {"jobs/s.log", "../data/fit.par,../data/measured.txt,1,s,\n", "jobs", "",
         "s.log:2: jobs/s.log, written by the row \"s\", would land on the manifest", "the manifest"},
        {"jobs/m.csv", "../data/fit.par,../data/t300.log,1,t300,\n", "out", "out>data",
         "would land on the measured file of line 2", "an output folder that links to the inputs' folder"},
        {"jobs/m.csv", "../data/fit.par,../data/measured.txt,1,a,\n../data/fit.par,../data/measured.txt,2,b,\n", "out",
         "out/b_sim.txt>a_sim.txt",
         "m.csv:3: out/b_sim.txt, written by the row \"b\", would land on a file of the row \"a\" on line 2",
         "a link from one row's file to another's not written yet"},
        {"jobs/m.csv", "../data/fit.par,../data/measured.txt,1,a,\n", "out", "out/a.json=data/measured.txt",
         "m.csv:2: out/a.json, written by the row \"a\", would land on the measured file of line 2",
         "a hard link to an input"},
    };
    for (const Case& c : cases) {
        Series s;
        for (const char* copy : {"data/t300.log", "data/t310_sim.txt", "data/p.json"})
            fs::copy_file(s.dir.path(copy == std::string("data/p.json") ? "data/fit.par" : "data/measured.txt"),
                          s.dir.path(copy));
        s.dir.file(c.manifest, "parfile,measured,seed,name,options\n" + c.rows);
        if (!c.link.empty()) {
            const std::size_t at = c.link.find_first_of(">=");
            const fs::path link = s.dir.path(c.link.substr(0, at));
            fs::create_directories(link.parent_path());
            if (c.link[at] == '>') fs::create_symlink(c.link.substr(at + 1), link);
            else fs::create_hard_link(s.dir.path(c.link.substr(at + 1)), link);
        }
        std::map<std::string, std::string> before;
        for (const auto& e : fs::recursive_directory_iterator(s.root))
            if (e.is_regular_file()) before[e.path().string()] = pft::TempDir::read(e.path());
        const auto r = batch(s.root, "run " + c.manifest + " --out " + c.out);
        EXPECT_EQ(r.status, 2) << c.why << ": " << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.why << ": " << r.out;
        std::map<std::string, std::string> after;
        for (const auto& e : fs::recursive_directory_iterator(s.root))
            if (e.is_regular_file()) after[e.path().string()] = pft::TempDir::read(e.path());
        EXPECT_EQ(after, before) << c.why;
    }
}

// Rows named as hidden files are in the table, and failed rows are counted,
// with their messages: a missing file, and a name too long for the 128
// characters a printout's path may have.
TEST(BatchCollect, EveryRowOfTheManifestIsInTheTable) {
    Series s;
    s.simulateOnly();
    const std::string longName(200, 'n');
    const std::string m = s.manifest({goodRow(1, ".hidden"), goodRow(2, "..."),
                                      "../data/fit.par,../data/nothere.txt,3,gone", goodRow(4, longName)});
    EXPECT_EQ(batch(s.root, "run " + m + " --out out").status, 1);
    const auto t = pf::batch::collectTable(s.root + "out");
    EXPECT_EQ(t.ok, 2);
    EXPECT_EQ(t.failed, 2);
    const std::vector<std::string> rows = linesOf(t.csv);
    ASSERT_EQ(rows.size(), 5u) << t.csv;
    EXPECT_EQ(rows[1].rfind(".hidden,", 0), 0u);
    EXPECT_EQ(rows[2].rfind("...,", 0), 0u);
    EXPECT_EQ(rows[3].rfind("gone,", 0), 0u);
    EXPECT_NE(rows[3].find("nothere.txt: cannot open"), std::string::npos) << rows[3];
    EXPECT_EQ(rows[4].rfind(longName + ",", 0), 0u);
    EXPECT_NE(rows[4].find("longer than the 128 characters"), std::string::npos) << rows[4];
}

// A manifest in a folder named in another encoding (Latin-1): the records
// show it with U+FFFD in place of the byte, the row is done, and a rerun
// finds it up to date.
TEST(BatchRun, RecordsOfAManifestInAFolderNamedInAnotherEncoding) {
    Series s;
    s.simulateOnly();
    fs::create_directories(s.dir.path("jobs\xe9"));
    const std::string m = s.manifest({goodRow(1, "a")}, "jobs\xe9/m.csv");
    const auto r = batch(s.root, "run '" + m + "' --out out");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(s.read("out/a.json").find("jobs\xef\xbf\xbd/m.csv"), std::string::npos);
    EXPECT_EQ(pf::batch::collectTable(s.root + "out").ok, 1);
    const auto again = batch(s.root, "run '" + m + "' --out out");
    EXPECT_NE(again.out.find("1 total (1 up to date)"), std::string::npos) << again.out;
}

// Files that are not JSON are passed over with a warning; a batch record
// with a value of the wrong type is refused, naming the file.
TEST(BatchCollect, StrayFilesArePassedOverAndBadRecordsNamed) {
    pft::TempDir dir;
    const std::string root = dir.path("").string();
    dir.file("r.json", R"({"format": "powderfit-results", "batch": {"name": "r", "row": 1}})");
    dir.file("notes.json", "the temperatures, for the paper\n");
    dir.file(".settings.json", "");
    const auto t = pf::batch::collectTable(root);
    EXPECT_EQ(t.ok, 1);
    EXPECT_EQ(t.warnings, (std::vector<std::string>{root + ".settings.json: not a JSON document; passed over",
                                                    root + "notes.json: not a JSON document; passed over"}));
    const auto c = batch(root, "collect .");
    EXPECT_EQ(c.status, 0) << c.out;
    EXPECT_NE(c.out.find("powderfit-batch: warning: ./notes.json: not a JSON document; passed over"), std::string::npos)
        << c.out;

    struct Case {
        std::string record, message;
        const char* why;
    } cases[] = {
        {R"({"format": "powderfit-results", "batch": {"name": 5, "row": 1}})",
         "bad.json: expected text in the member \"name\", got number", "a number for a name"},
        {R"({"format": "powderfit-batch-failure", "message": ["x"], "batch": {"name": "b", "row": 1}})",
         "bad.json: expected text in the member \"message\", got array", "a message that is no text"},
        {R"({"format": "powderfit-results", "batch": {"name": "b", "row": "2"}})",
         "bad.json: expected a row number from 1 in the member \"row\", got \"2\"", "a row number in quotes"},
        {R"({"format": "powderfit-results", "batch": {"name": "b", "row": 1}, "fit": {"parameters": [5]}})",
         "bad.json: a batch record with a value of the wrong type", "a parameter that is no object"},
        {R"({"format": "powderfit-results", "batch": "b"})", "bad.json: expected a \"batch\" member naming the row",
         "a batch member that is no object"},
    };
    for (const Case& k : cases) {
        pft::TempDir bad;
        bad.file("bad.json", k.record);
        try {
            pf::batch::collectTable(bad.path("").string());
            ADD_FAILURE() << "accepted: " << k.why;
        } catch (const UsageError& e) {
            EXPECT_NE(std::string(e.what()).find(k.message), std::string::npos) << k.why << ": " << e.what();
        }
    }
}

// Text cells that a spreadsheet would run as a formula begin with an
// apostrophe; numbers, negative ones too, stay numbers.
TEST(BatchCollect, FormulaCellsAreEscaped) {
    pft::TempDir dir;
    dir.file("f.error.json", R"j({"format": "powderfit-batch-failure", "message": "@SUM(A1)",
        "batch": {"name": "=1+2", "parfile": "+p.par", "measured": "-m.txt", "row": 1}})j");
    dir.file("g.json", R"({"format": "powderfit-results", "final_error": -0.5, "batch": {"name": "g", "row": 2},
        "fit": {"parameters": [], "linear_parameters": [{"name": "=cmd|' /C calc'!A0", "value": -1, "stderr": null}]}})");
    const std::vector<std::string> rows = linesOf(pf::batch::collectTable(dir.path("").string()).csv);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], "name,parfile,measured,status,final_error,evaluations,'=cmd|' /C calc'!A0,'=cmd|' /C calc'!A0_sigma,"
                       "message");
    EXPECT_EQ(rows[1], "'=1+2,'+p.par,'-m.txt,failed,,,,,'@SUM(A1)");
    EXPECT_EQ(rows[2], "g,,,ok,-0.5,,-1,,");
}

// Temporary files that killed rows left beside their files are removed when
// the run resumes, rows up to date included, and others kept; a Slurm task
// (the row command) removes only its own rows' ones.
TEST(BatchRun, ResumingRemovesTheTemporariesOfKilledRows) {
    Series s;
    s.simulateOnly();
    const std::string m = s.manifest({goodRow(1, "a"), goodRow(2, "b")});
    ASSERT_EQ(batch(s.root, "run " + m + " --out out").status, 0);
    for (const char* f : {"out/a.json.tmpAbCdEfGhIj", "out/b_sim.txt.tmp0123456789", "out/a.log.tmpShort",
                          "out/notes.txt.tmpAbCdEfGhIj", "out/b.error.json.tmpAAAAAAAAAA"})
        s.dir.file(f, "partial");
    const auto r = batch(s.root, "run " + m + " --out out");
    EXPECT_NE(r.out.find("2 total (2 up to date)"), std::string::npos) << r.out;
    EXPECT_FALSE(s.has("out/a.json.tmpAbCdEfGhIj"));
    EXPECT_FALSE(s.has("out/b_sim.txt.tmp0123456789"));
    EXPECT_FALSE(s.has("out/b.error.json.tmpAAAAAAAAAA"));
    EXPECT_TRUE(s.has("out/a.log.tmpShort"));           // not a name the writer makes
    EXPECT_TRUE(s.has("out/notes.txt.tmpAbCdEfGhIj"));  // not a row's file

    s.dir.file("out/a_prt.txt.tmpBBBBBBBBBB", "partial");
    s.dir.file("out/b_prt.txt.tmpBBBBBBBBBB", "partial");
    EXPECT_EQ(batch(s.root, "row " + m + " --out out 0").status, 0);
    EXPECT_FALSE(s.has("out/a_prt.txt.tmpBBBBBBBBBB"));
    EXPECT_TRUE(s.has("out/b_prt.txt.tmpBBBBBBBBBB"));  // another task's row, perhaps running
}

// An interrupted run ends with status 130 and leaves whole files only; running
// again does the rest.
// Linear terms of results edited by hand sort after the known ones, by
// name, whatever digits follow "baseline.c".
TEST(BatchCollect, LinearTermsOfAnyName) {
    pft::TempDir dir;
    std::string terms;
    for (const char* n : {"baseline.c99999999999", "baseline.c1", "scale", "baseline.cx", "baseline.c0"})
        terms += std::string(terms.empty() ? "" : ",") + "{\"name\": \"" + n + "\", \"value\": 1, \"stderr\": null}";
    dir.file("r.json", "{\"format\": \"powderfit-results\", \"batch\": {\"name\": \"r\", \"row\": 1}, "
                       "\"fit\": {\"parameters\": [], \"linear_parameters\": [" + terms + "]}}");
    const std::string csv = pf::batch::collectTable(dir.path("").string()).csv;
    EXPECT_EQ(csv.substr(0, csv.find('\n')),
              "name,parfile,measured,status,final_error,evaluations,scale,scale_sigma,baseline.c0,baseline.c0_sigma,"
              "baseline.c1,baseline.c1_sigma,baseline.c99999999999,baseline.c99999999999_sigma,baseline.cx,"
              "baseline.cx_sigma,message");
}

TEST(BatchRun, InterruptedRunLeavesNoHalfWrittenResults) {
    Series s;
    const int kRows = 12;  // more than can finish while the test waits for the first
    const std::string m = s.manifest(goodRows(kRows, "r", 0));
    const pid_t pid = startRun(s, m);
    ASSERT_GE(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!s.has("out/r1.json") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 130);
    EXPECT_EQ(temporaries(s.dir.path("out")), 0);
    int finished = 0;
    for (int i = 1; i <= kRows; ++i) {
        const std::string n = "out/r" + std::to_string(i);
        if (!s.has(n + ".json")) continue;
        ++finished;
        EXPECT_NE(s.read(n + ".json").find("\"batch\""), std::string::npos) << n;
        EXPECT_TRUE(s.has(n + "_sim.txt") && s.has(n + ".log") && s.has(n + "_prt.txt")) << n;
    }
    EXPECT_LT(finished, kRows);
    EXPECT_EQ(pf::batch::collectTable(s.root + "out").failed, 0);  // an interruption is no failure
    const auto r = batch(s.root, "run " + m + " --out out");
    EXPECT_EQ(r.status, 0) << r.out;
    std::string upToDate = "(";
    upToDate += std::to_string(finished);
    EXPECT_NE(r.out.find(upToDate + " up to date)"), std::string::npos) << r.out;
    EXPECT_EQ(pf::batch::collectTable(s.root + "out").ok, kRows);
}

// ---- Slurm -------------------------------------------------------------------

// With --per-task 2, five rows make three array tasks; running the job script
// as Slurm would (SLURM_ARRAY_TASK_ID 0..2) fits every row once, and the table
// is the same bytes as a local run's.
TEST(BatchSlurm, PerTaskGroupsRowsAndMatchesALocalRun) {
    Series s;
    const std::string m = s.manifest(goodRows(5, "s", 10));
    // A stand-in sbatch that records its arguments and runs the script for each task.
    fs::create_directories(s.dir.path("bin"));
    const std::string fake = s.dir.file("bin/sbatch",
                                        "#!/bin/bash\n"
                                        "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/argv\"\n"
                                        "for a; do script=$a; done\n"
                                        "for id in 0 1 2; do SLURM_ARRAY_TASK_ID=$id bash \"$script\" "
                                        "> \"$(dirname \"$0\")/task$id.out\" 2>&1; done\n");
    fs::permissions(fake, fs::perms::owner_all);
    const std::string path = "PATH='" + s.root + "bin':\"$PATH\" ";
    const auto dry = batch(s.root, "slurm " + m + " --out slurm --per-task 2 --dry-run", path);
    EXPECT_EQ(dry.status, 0) << dry.out;
    EXPECT_NE(dry.out.find("\n  0 1 2 3 4\n)\nK=2\n"), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("5 of 5 rows in 3 tasks"), std::string::npos) << dry.out;
    EXPECT_FALSE(s.has("slurm/powderfit-batch.sbatch"));  // a dry run writes nothing

    const auto sub = batch(s.root, "slurm " + m + " --out slurm --per-task 2 --partition=short -J 'my job'", path);
    EXPECT_EQ(sub.status, 0) << sub.out;
    std::istringstream argv(s.read("bin/argv"));
    std::vector<std::string> args;
    for (std::string a; std::getline(argv, a);) args.push_back(a);
    const std::vector<std::string> want = {"--array=0-2", "--job-name=powderfit-batch",
                                           "--output=" + s.root + "slurm/slurm-%A_%a.out", "--partition=short",
                                           "-J", "my job", s.root + "slurm/powderfit-batch.sbatch"};
    EXPECT_EQ(args, want);
    ASSERT_EQ(batch(s.root, "run " + m + " --out local").status, 0);
    const auto table = pf::batch::collectTable(s.root + "slurm");
    EXPECT_EQ(table.ok, 5) << s.read("bin/task0.out");
    EXPECT_EQ(table.csv, pf::batch::collectTable(s.root + "local").csv);

    // Submitting again finds nothing to do.
    const auto again = batch(s.root, "slurm " + m + " --out slurm", path);
    EXPECT_EQ(again.status, 0);
    EXPECT_NE(again.out.find("all 5 rows are up to date; nothing to submit"), std::string::npos) << again.out;
}

TEST(BatchSlurm, RefusesWhatWouldBreakTheJob) {
    Series s;
    const std::string m = s.manifest({goodRow(1, "a")});
    struct Case {
        std::string args, message;
        const char* why;
    } cases[] = {
        {"--array=0-9", "--array is set by powderfit-batch", "the array is ours"},
        {"--array 0-9", "--array is set by powderfit-batch", "its value apart"},
        {"--arr=1-5", "rows), got --arr=1-5", "an abbreviation sbatch takes"},
        {"-a 0-9", "--array is set by powderfit-batch", "the short option"},
        {"-a0-99999", "rows), got -a0-99999", "the short option with its value"},
        {"-Ha0-9", "rows), got -Ha0-9", "after a flag in one word"},
        {"--comment=\"$(printf 'a\\nb')\"", "an sbatch option holds a line break", "a line break would reach the script"},
        {"--per-task 0", "--per-task expects a whole number from 1", "no rows per task"},
    };
    for (const Case& c : cases) {
        const auto r = batch(s.root, "slurm " + m + " --out o --dry-run " + c.args);
        EXPECT_EQ(r.status, 2) << c.why;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.why << ": " << r.out;
    }
    // An "a" that is the value of another option is not the array.
    const auto ok = batch(s.root, "slurm " + m + " --out o --dry-run -Aalpha --account=a -J a");
    EXPECT_EQ(ok.status, 0) << ok.out;
}

TEST(BatchCommands, UsageErrorsEndWithStatusTwo) {
    Series s;
    const std::string m = s.manifest({goodRow(1, "a")});
    // usage: the usage that must follow the message on the next line; ""
    // where none may follow (a fault of a file, not of the command line).
    struct Case {
        std::string args, message;
        const char* usage;
        const char* why;
    } cases[] = {
        {"run " + m, "expected --out DIR", "usage: powderfit-batch run", "no output folder"},
        {"run " + m + " --out", "--out needs a value DIR", "usage: powderfit-batch run", "--out without its value"},
        {"run " + m + " --out o --jobs 0", "--jobs expects a whole number from 1 to 4096, got \"0\"",
         "usage: powderfit-batch run", "no processes"},
        {"run " + m + " --out o --jobs 2x", "--jobs expects a whole number from 1 to 4096, got \"2x\"",
         "usage: powderfit-batch run", "a count with a tail"},
        {"slurm " + m + " --dry-run", "expected --out DIR", "usage: powderfit-batch slurm", "slurm without an output folder"},
        {"slurm " + m + " --out o --dry-run --per-task 0", "--per-task expects a whole number from 1 to 1000000, got \"0\"",
         "usage: powderfit-batch slurm", "no rows per task"},
        {"row " + m + " 1", "expected --out DIR", "usage: powderfit-batch row", "a row without its output folder"},
        {"row " + m + " one --out o", "a row number expects a whole number from 0 to 1099511627776, got \"one\"",
         "usage: powderfit-batch row", "a row that is no number"},
        {"run " + m + " --out o --partition=short", "unknown option '--partition'", "usage: powderfit-batch run",
         "only slurm passes options on"},
        {"frobnicate", "unknown command \"frobnicate\" (run, slurm or collect)", "usage: powderfit-batch run",
         "an unknown command shows every command's usage"},
        {"run nothere.csv --out o", "nothere.csv: cannot open the manifest", "", "a missing manifest is no fault of the line"},
        {"collect nothere", "nothere: not a folder", "", "collect of nothing"},
    };
    for (const Case& c : cases) {
        const auto r = batch(s.root, c.args);
        EXPECT_EQ(r.status, 2) << c.why;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.why << ": " << r.out;
        if (*c.usage)
            EXPECT_NE(r.out.find(c.message + "\n" + c.usage), std::string::npos) << c.why << ": " << r.out;
        else
            EXPECT_EQ(r.out.find("usage:"), std::string::npos) << c.why << ": " << r.out;
    }
}
