/*
 * Entry point of the powderfit command: it parses the command line into local option state, then
 * sends the run one of three ways. A first file recognised as a model file goes to the model-file
 * runner. A parameter file named with --write-model has its model written out. Anything else,
 * including no file at all, goes to the parameter-file program along with standard input. The
 * option lambdas fill the clock's seed, RunOptions and ModelRunOptions before any branch reads
 * them, and standard output is flushed before each status is returned.
 */
#include <iostream>
#include <string>
#include <vector>

#include "cli.hpp"
#include "modelrun.hpp"
#include "powderfit/fit.hpp"
#include "powderfit/modelfile.hpp"
#include "powderfit/program.hpp"
#include "run.hpp"

namespace {

// Printed by the parser and after every usage error below, so it is the one place the options are
// described.
const char* const kUsage =
    "usage: powderfit [PARFILE] [--seed N] [--results FILE.json] [--uncertainties]\n"
    "                 [--fit-options FILE.toml]\n"
    "       powderfit MODEL.toml [--seed N] [--results FILE.json] [--simulation FILE.csv]\n"
    "       powderfit PARFILE --write-model MODEL.toml\n"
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
    "             masked field ranges, bounds or a global start search.\n"
    "  --simulation FILE.csv  (model files) every spectrum's simulation, and\n"
    "             the measured spectrum and residual where there is one.\n"
    "  --write-model FILE.toml  write the model of PARFILE as a model file and\n"
    "             end (with MODEL.toml: the model written back after the run).\n"
    "A file named *.toml is a model file: every spectrum is simulated and\n"
    "summarised; the results file then holds the spectra's errors.\n";

}  // namespace

static int run(int argc, char** argv) {
    powderfit::Clock clock = powderfit::Clock::system();
    pf::RunOptions opts;
    pf::ModelRunOptions mopts;
    // Each option's lambda writes into clock, opts or mopts by reference, so these locals must be
    // declared before the program table and outlive the parse.
    const pf::cli::Program program{
        "powderfit",
        kUsage,
        {
            {"--seed", "N", [&](const std::string& v) { clock.seed = pf::cli::wholeNumber(v, "--seed", 2147483647); }},
            {"--results", "FILE", [&](const std::string& v) { opts.results = v; }},
            {"--uncertainties", "", [&](const std::string&) { opts.uncertainties = true; }},
            {"--fit-options", "FILE", [&](const std::string& v) { opts.fitOptions = v; }},
            {"--simulation", "FILE", [&](const std::string& v) { mopts.simulation = v; }},
            {"--write-model", "FILE", [&](const std::string& v) { mopts.writeModel = v; }},
        },
        0,
        1,
    };
    std::vector<std::string> files;
    // A status from the parser ends the run at once; otherwise files holds the names that are not
    // options.
    if (auto status = pf::cli::parse(program, {argv + 1, argv + argc}, files, std::cout, std::cerr)) return *status;

    powderfit::StreamConsole con(std::cout, "\n");
    // Only the first name is tested, so the model-file route depends on the file's own name, not
    // on the options.
    const bool modelFile = !files.empty() && powderfit::isModelFile(files[0]);
    if (modelFile || !mopts.writeModel.empty()) {
        auto usage = [&](const std::string& why) {
            std::cerr << "powderfit: " << why << "\n" << kUsage;
            return pf::cli::EXIT_USAGE;
        };
        // Only --write-model without a file reaches this, since modelFile already needs a file.
        if (files.empty()) return usage("--write-model needs the parameter file named on the command line");
        // Model files carry their own fit options, so these two parameter-file options are refused
        // here rather than ignored.
        if (modelFile && (!opts.fitOptions.empty() || opts.uncertainties))
            return usage("--fit-options and --uncertainties are for parameter files (a model file holds its fit options)");
        int status;
        if (modelFile) {
            // The results path and seed were parsed into opts and clock, so they are copied into
            // the model options before the run.
            mopts.results = opts.results;
            mopts.seed = clock.seed;
            status = pf::runModelFile(files[0], con, mopts, std::cerr);
        } else {
            status = pf::writeModelOfParameterFile(files[0], mopts.writeModel, con, std::cerr);
        }
        std::cout.flush();
        return status;
    }
    // With a parameter file --simulation is refused, since that file names its own simulation
    // file.
    if (!mopts.simulation.empty()) {
        std::cerr << "powderfit: --simulation is for model files (a parameter file names its simulation file)\n" << kUsage;
        return pf::cli::EXIT_USAGE;
    }
    // Standard error stays tied to standard output, so a warning appears after
    // the records printed before it.
    int status = pf::runProgram(files, std::cin, con, clock, opts, std::cerr);
    std::cout.flush();
    return status;
}

int main(int argc, char** argv) {
    powderfit::openConsole();
    // The status from run is handed to closeConsole together with EXIT_TEXTERROR and the program
    // name, and main returns what closeConsole gives back.
    return powderfit::closeConsole(run(argc, argv), pf::EXIT_TEXTERROR, "powderfit");
}
