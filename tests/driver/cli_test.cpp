#include <gtest/gtest.h>

#include <cstdio>
#include <sys/wait.h>

#include "model/parfile.hpp"
#include "testutil.hpp"

namespace {

using pft::Proc;

Proc runBinary(const std::string& args, const std::string& cwd = ".") {
    return pft::sh("cd '" + cwd + "' && '" POWDERFIT_BINARY "' " + args + " </dev/null");
}

}  // namespace

TEST(CommandLine, HelpVersionAndExitStatuses) {
    Proc help = runBinary("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: powderfit"), std::string::npos);
    Proc version = runBinary("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("powderfit ", 0), 0u);

    pft::TempDir dir;
    pft::ParFile p;
    p.species.resize(1);
    dir.file("ok.par", p.text());
    Proc ok = runBinary("ok.par", dir.path("").string());
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out.substr(ok.out.size() - 11), "Finished !\n");

    p.species.clear();
    dir.file("empty.par", p.text());
    EXPECT_EQ(runBinary("empty.par", dir.path("").string()).status, 1);  // error stop
    EXPECT_EQ(runBinary("missing.par", dir.path("").string()).status, 2);  // *ERR*
    EXPECT_EQ(runBinary("ok.par --seed x", dir.path("").string()).status, 2);
    EXPECT_EQ(runBinary("", dir.path("").string()).status, 2);  // end of input at the prompt
}

TEST(CommandLine, SeededFitsAreReproducible) {
    pft::TempDir dir;
    std::string ex = POWDERFIT_EXAMPLES;
    std::filesystem::copy_file(ex + "/nitroxide_fit.par", dir.path("fit.par"));
    std::filesystem::copy_file(ex + "/nitroxide_measured.txt", dir.path("nitroxide_measured.txt"));
    std::string outs[2], sims[2], prts[2];
    for (int r = 0; r < 2; ++r) {
        Proc p = runBinary("fit.par --seed 7", dir.path("").string());
        ASSERT_EQ(p.status, 0) << p.out;
        outs[r] = p.out;
        sims[r] = pft::TempDir::read(dir.path("nitroxide_fit_sim.txt"));
        // everything but the date (midnight may pass) and the fit time
        std::string prt = pft::TempDir::read(dir.path("nitroxide_fit_prt.txt"));
        for (const char* volatileLine : {" Date", " Fit time"}) {
            auto at = prt.find(volatileLine);
            ASSERT_NE(at, std::string::npos);
            prt.erase(at, prt.find("\r\n", at) - at);
        }
        prts[r] = prt;
    }
    EXPECT_EQ(sims[0], sims[1]);
    EXPECT_EQ(prts[0], prts[1]);
    EXPECT_NE(prts[0].find("    -----------        ---------\r\n       1."), std::string::npos);  // the restart table
    EXPECT_NE(outs[0].find("FIT COMPLETED!"), std::string::npos);
    EXPECT_NE(outs[0].find("Final spectral error = "), std::string::npos);
    EXPECT_EQ(sims[0].size(), 512u * 30u);  // three columns
}

namespace {

// Everything but the lines that depend on the day and the clock.
std::string withoutVolatileLines(std::string text, const char* lineEnd) {
    for (const char* volatileLine : {" Date", " Fit time"}) {
        auto at = text.find(volatileLine);
        if (at != std::string::npos) text.erase(at, text.find(lineEnd, at) - at);
    }
    return text;
}

}  // namespace

TEST(CommandLine, OptionsBeforeOrAfterTheFileAndWithAnEqualsSign) {
    pft::TempDir dir;
    std::string ex = POWDERFIT_EXAMPLES;
    std::filesystem::copy_file(ex + "/nitroxide_fit.par", dir.path("fit.par"));
    std::filesystem::copy_file(ex + "/nitroxide_measured.txt", dir.path("nitroxide_measured.txt"));
    std::string first, firstSim;
    for (const char* args : {"fit.par --seed 7", "--seed 7 fit.par", "--seed=7 fit.par", "fit.par --seed=7",
                             "-- fit.par --seed=7" /* "--" ends the options even before one */}) {
        const bool endsOptions = std::string(args).rfind("--", 0) == 0 && args[2] == ' ';
        Proc p = pft::shSplit("cd '" + dir.path("").string() + "' && '" POWDERFIT_BINARY "' " + args + " </dev/null");
        if (endsOptions) {  // "--seed=7" is then a second file name
            EXPECT_EQ(p.status, 2) << args;
            EXPECT_NE(p.err.find("unexpected argument '--seed=7'"), std::string::npos) << p.err;
            continue;
        }
        ASSERT_EQ(p.status, 0) << args << p.err;
        EXPECT_EQ(p.err, "") << args;
        const std::string sim = pft::TempDir::read(dir.path("nitroxide_fit_sim.txt"));
        if (first.empty()) {
            first = withoutVolatileLines(p.out, "\n");
            firstSim = sim;
            continue;
        }
        EXPECT_EQ(withoutVolatileLines(p.out, "\n"), first) << args;  // the same seed, the same fit
        EXPECT_EQ(sim, firstSim) << args;
    }
}

TEST(CommandLine, UsageErrorsGoToStandardErrorWithStatusTwo) {
    pft::TempDir dir;
    pft::ParFile p;
    p.species.resize(1);
    dir.file("ok.par", p.text());
    struct C {
        std::string args;
        std::string message;
    } cases[] = {
        {"--bogus ok.par", "powderfit: unknown option '--bogus'\n"},
        {"ok.par --bogus=3", "powderfit: unknown option '--bogus'\n"},
        {"-x ok.par", "powderfit: unknown option '-x'\n"},            // short options are not taken apart
        {"ok.par other.par", "powderfit: unexpected argument 'other.par'\n"},  // one run, one file
        {"ok.par --seed", "powderfit: --seed needs a value N\n"},
        {"ok.par --seed=", "powderfit: --seed needs a whole number from 0 to 2147483647, not ''\n"},
        {"--seed -1 ok.par", "not '-1'"},
        {"--seed 2147483648 ok.par", "not '2147483648'"},
        {"--seed 7x ok.par", "not '7x'"},
    };
    for (const auto& c : cases) {
        Proc r = pft::shSplit("cd '" + dir.path("").string() + "' && '" POWDERFIT_BINARY "' " + c.args + " </dev/null");
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_EQ(r.out, "") << c.args;  // nothing ran
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find("usage: powderfit [PARFILE] [--seed N] [--results FILE.json] [--uncertainties]\n"), std::string::npos) << c.args;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path("sim.txt")));
}

TEST(CommandLine, EveryProgramAnswersHelpAndVersion) {
    struct C {
        const char* binary;
        const char* name;
        const char* noFiles;  // status without any argument: 2 with the usage, or the prompt's end of input
    } cases[] = {
        {POWDERFIT_BINARY, "powderfit", "*ERR* standard input"},
        {POWDERFIT_IMPORT, "powderfit-import", "powderfit-import: no file name given\nusage: powderfit-import IN OUT"},
        {POWDERFIT_PLOT, "powderfit-plot", "powderfit-plot: no file name given\nusage: powderfit-plot SIMFILE"},
    };
    for (const auto& c : cases) {
        const std::string bin = std::string("'") + c.binary + "' ";
        for (const char* help : {"--help", "-h", "x --help"}) {
            Proc h = pft::shSplit(bin + help + " </dev/null");
            EXPECT_EQ(h.status, 0) << c.name << " " << help;
            EXPECT_EQ(h.out.rfind(std::string("usage: ") + c.name + " ", 0), 0u) << c.name << " " << help << h.out;
            EXPECT_EQ(h.err, "");
        }
        Proc v = pft::shSplit(bin + "--version");
        EXPECT_EQ(v.status, 0) << c.name;
        EXPECT_EQ(v.out, std::string(c.name) + " " + POWDERFIT_VERSION + "\n");
        Proc bad = pft::shSplit(bin + "--frobnicate </dev/null");
        EXPECT_EQ(bad.status, 2) << c.name;
        EXPECT_EQ(bad.err.rfind(std::string(c.name) + ": unknown option '--frobnicate'\nusage: " + c.name, 0), 0u)
            << bad.err;
        Proc none = pft::shSplit(bin + "</dev/null");
        EXPECT_EQ(none.status, 2) << c.name;
        EXPECT_NE((none.out + none.err).find(c.noFiles), std::string::npos) << c.name << none.out << none.err;
    }
}

// --results and --uncertainties add the results file and the table after the
// box; everything the run printed and wrote without them stays as it was.
TEST(CommandLine, ResultsFileAndUncertaintyTable) {
    pft::TempDir dir;
    std::string ex = POWDERFIT_EXAMPLES;
    std::filesystem::copy_file(ex + "/nitroxide_fit.par", dir.path("fit.par"));
    std::filesystem::copy_file(ex + "/nitroxide_measured.txt", dir.path("nitroxide_measured.txt"));
    const std::string d = dir.path("").string();
    Proc plain = runBinary("fit.par --seed 7", d);
    const std::string plainSim = pft::TempDir::read(dir.path("nitroxide_fit_sim.txt"));
    Proc with = runBinary("fit.par --seed 7 --results r.json --uncertainties", d);
    ASSERT_EQ(with.status, 0) << with.out;
    EXPECT_EQ(pft::TempDir::read(dir.path("nitroxide_fit_sim.txt")), plainSim);
    // the table stands between the box and the final error; the rest is unchanged
    const std::string box = " See output files for results.\n";
    const auto cut = with.out.find(box) + box.size();
    const auto resume = with.out.find("\n Final spectral error");
    ASSERT_NE(resume, std::string::npos);
    const std::string table = with.out.substr(cut, resume - cut);
    EXPECT_EQ(with.out.substr(0, cut) + with.out.substr(resume), plain.out);
    EXPECT_NE(table.find("lw_pp"), std::string::npos) << table;
    EXPECT_NE(table.find("Reduced chi-square"), std::string::npos) << table;

    Proc py = pft::sh("/usr/bin/python3 -c \"import json,sys; d=json.load(open(sys.argv[1])); "
                      "print(list(d)); f=d['fit']; print(f['seed'], len(f['parameters']), len(f['correlation']), "
                      "f['parameters'][0]['name'], f['parameters'][0]['stderr'] > 0, d['final_error'] > 0)\" '" + d + "/r.json'");
    EXPECT_EQ(py.out,
              "['format', 'format_version', 'program', 'parameter_file', 'settings', 'species', 'final_error', 'fit']\n"
              "7 5 5 lw_pp True True\n");

    // a run without a fit writes the file too, without the fit part
    pft::ParFile p;
    p.species.resize(1);
    dir.file("sim.par", p.text());
    Proc nofit = runBinary("sim.par --results s.json", d);
    ASSERT_EQ(nofit.status, 0) << nofit.out;
    const std::string s = pft::TempDir::read(dir.path("s.json"));
    EXPECT_NE(s.find("\"final_error\": null"), std::string::npos) << s;
    EXPECT_EQ(s.find("\n  \"fit\": {"), std::string::npos);
}
