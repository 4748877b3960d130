#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "driver/run.hpp"
#include "textio/console.hpp"

namespace {

const char* const kUsage =
    "usage: powderfit [PARFILE [--seed N] [--results FILE.json] [--uncertainties]]\n"
    "       powderfit --help | --version\n"
    "\n"
    "Simulates the powder EPR spectrum of the species in PARFILE and, when the\n"
    "file asks for it, fits the flagged parameters to a measured spectrum.\n"
    "Without PARFILE the program asks for the file name (32 characters).\n"
    "  --seed N   seed the fit's random generator with N (0..2147483647) so that\n"
    "             the same files give the same fit.\n"
    "  --results FILE.json   write the results file (settings, parameters and,\n"
    "             after a fit, its course and the uncertainties) as JSON.\n"
    "  --uncertainties       after a fit, print the fitted parameters with their\n"
    "             standard deviations and 95 % intervals.\n";

}  // namespace

static int run(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--help") {
        std::cout << kUsage;
        return 0;
    }
    if (!args.empty() && args[0] == "--version") {
        std::cout << "powderfit " << POWDERFIT_VERSION << "\n";
        return 0;
    }
    pf::FitClock clock = pf::FitClock::system();
    pf::RunOptions opts;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--seed") {
            char* end = nullptr;
            const char* text = i + 1 < args.size() ? args[i + 1].c_str() : "";
            unsigned long long v = std::strtoull(text, &end, 10);
            if (*text == '\0' || *end != '\0' || *text == '-' || v > 2147483647ULL) {
                std::cout << "powderfit: --seed needs a whole number from 0 to 2147483647\n";
                return 2;
            }
            clock.seed = static_cast<std::uint32_t>(v);
            ++i;
        } else if (args[i] == "--results") {
            if (i + 1 >= args.size()) {
                std::cout << "powderfit: --results needs a file name\n";
                return 2;
            }
            opts.results = args[++i];
        } else if (args[i] == "--uncertainties") {
            opts.uncertainties = true;
        }
    }
    pf::StreamOut con(std::cout, "\n");
    int status = pf::runProgram(args, std::cin, con, clock, opts);
    std::cout.flush();
    return status;
}

int main(int argc, char** argv) {
    pf::openConsole();
    return pf::closeConsole(run(argc, argv), pf::EXIT_TEXTERROR, "powderfit");
}
