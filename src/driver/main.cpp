#include <iostream>
#include <string>
#include <vector>

#include "driver/cli.hpp"
#include "driver/run.hpp"
#include "textio/console.hpp"

namespace {

const char* const kUsage =
    "usage: powderfit [PARFILE] [--seed N] [--results FILE.json] [--uncertainties]\n"
    "                 [--fit-options FILE.toml]\n"
    "       powderfit --help | --version\n"
    "\n"
    "Simulates the powder EPR spectrum of the species in PARFILE and, when the\n"
    "file asks for it, fits the flagged parameters to a measured spectrum.\n"
    "Without PARFILE the program asks for the file name (32 characters).\n"
    "Options may come before or after PARFILE; --opt=value works too.\n"
    "  --seed N   seed the fit's random generator with N (0..2147483647) so that\n"
    "             the same files give the same fit.\n"
    "  --results FILE.json   write the results file (settings, parameters and,\n"
    "             after a fit, its course and the uncertainties) as JSON.\n"
    "  --uncertainties       after a fit, print the fitted parameters with their\n"
    "             standard deviations and 95 % intervals.\n"
    "  --fit-options FILE.toml   fit with a baseline, a least-squares scale,\n"
    "             masked field ranges, bounds or a global start search.\n";

}  // namespace

static int run(int argc, char** argv) {
    pf::FitClock clock = pf::FitClock::system();
    pf::RunOptions opts;
    const pf::cli::Program program{
        "powderfit",
        kUsage,
        {
            {"--seed", "N", [&](const std::string& v) { clock.seed = pf::cli::wholeNumber(v, "--seed", 2147483647); }},
            {"--results", "FILE", [&](const std::string& v) { opts.results = v; }},
            {"--uncertainties", "", [&](const std::string&) { opts.uncertainties = true; }},
            {"--fit-options", "FILE", [&](const std::string& v) { opts.fitOptions = v; }},
        },
        0,
        1,
    };
    std::vector<std::string> files;
    if (auto status = pf::cli::parse(program, {argv + 1, argv + argc}, files, std::cout, std::cerr)) return *status;

    pf::StreamOut con(std::cout, "\n");
    // Standard error stays tied to standard output, so a warning appears after
    // the records printed before it.
    int status = pf::runProgram(files, std::cin, con, clock, opts, std::cerr);
    std::cout.flush();
    return status;
}

int main(int argc, char** argv) {
    pf::openConsole();
    return pf::closeConsole(run(argc, argv), pf::EXIT_TEXTERROR, "powderfit");
}
