/*
 * Runs the built powderfit binary through a shell and checks what it prints, what status it
 * returns and what files it writes. The first test covers help, version and the exit statuses 0, 1
 * and 2. The second runs the same seeded fit twice and compares the written files once the
 * volatile printout lines are cut out. The third checks that --results and --uncertainties only
 * add a JSON file and a console table. Every run goes through runBinary, which changes into a
 * scratch folder so that the relative file names in the parameter files resolve there.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <sys/wait.h>

#include "model/parfile.hpp"
#include "testutil.hpp"

namespace {

using pft::Proc;

// Standard input comes from /dev/null, so a run that stops at a prompt meets end of input at once
// instead of waiting; the binary path is a build-time literal spliced between single quotes.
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
    // The last 11 characters are exactly "Finished !\n", so the run must end on that line.
    EXPECT_EQ(ok.out.substr(ok.out.size() - 11), "Finished !\n");

    p.species.clear();
    dir.file("empty.par", p.text());
    EXPECT_EQ(runBinary("empty.par", dir.path("").string()).status, 1);  // error stop
    EXPECT_EQ(runBinary("missing.par", dir.path("").string()).status, 2);  // *ERR*
    EXPECT_EQ(runBinary("ok.par --seed x", dir.path("").string()).status, 2);
    // With no file name the program prompts for one and reads end of input from /dev/null, ending
    // with status 2.
    EXPECT_EQ(runBinary("", dir.path("").string()).status, 2);  // end of input at the prompt
}

TEST(CommandLine, SeededFitsAreReproducible) {
    pft::TempDir dir;
    std::string ex = POWDERFIT_EXAMPLES;
    std::filesystem::copy_file(ex + "/nitroxide_fit.par", dir.path("fit.par"));
    std::filesystem::copy_file(ex + "/nitroxide_measured.txt", dir.path("nitroxide_measured.txt"));
    std::string outs[2], sims[2], prts[2];
    // Both runs write the same output names into the same folder, so each run's files are read
    // before the next run overwrites them.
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
            // Erases from the label to just before its CR LF, so the line break stays and the two
            // printouts still line up.
            prt.erase(at, prt.find("\r\n", at) - at);
        }
        prts[r] = prt;
    }
    EXPECT_EQ(sims[0], sims[1]);
    EXPECT_EQ(prts[0], prts[1]);
    EXPECT_NE(prts[0].find("    -----------        ---------\r\n       1."), std::string::npos);  // the restart table
    EXPECT_NE(outs[0].find("FIT COMPLETED!"), std::string::npos);
    EXPECT_NE(outs[0].find("Final spectral error = "), std::string::npos);
    // 512 rows of 30 bytes each, 15360 bytes in all.
    EXPECT_EQ(sims[0].size(), 512u * 30u);  // three columns
}

// --results and --uncertainties add the results file and the table after the
// box; everything the run printed and wrote without them stays as it was.
TEST(CommandLine, ResultsFileAndUncertaintyTable) {
    pft::TempDir dir;
    std::string ex = POWDERFIT_EXAMPLES;
    std::filesystem::copy_file(ex + "/nitroxide_fit.par", dir.path("fit.par"));
    std::filesystem::copy_file(ex + "/nitroxide_measured.txt", dir.path("nitroxide_measured.txt"));
    const std::string d = dir.path("").string();
    // The run without the extra options is the baseline for both the console text and the
    // simulation file; seed 7 makes the fit itself the same in both runs.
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
    // Cutting the table out must leave exactly the baseline output, byte for byte.
    EXPECT_EQ(with.out.substr(0, cut) + with.out.substr(resume), plain.out);
    EXPECT_NE(table.find("lw_pp"), std::string::npos) << table;
    EXPECT_NE(table.find("Reduced chi-square"), std::string::npos) << table;

    // Python's json module keeps the key order of the file, so the printed list also checks the
    // order of the top-level keys.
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
    // sim.par has one species and no fit, so the results file still appears, but with a null final
    // error and no top-level fit object.
    Proc nofit = runBinary("sim.par --results s.json", d);
    ASSERT_EQ(nofit.status, 0) << nofit.out;
    const std::string s = pft::TempDir::read(dir.path("s.json"));
    EXPECT_NE(s.find("\"final_error\": null"), std::string::npos) << s;
    EXPECT_EQ(s.find("\n  \"fit\": {"), std::string::npos);
}
