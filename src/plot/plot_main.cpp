// powderfit-plot: an SVG figure of a simulation file.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cli.hpp"
#include "powderfit/program.hpp"
#include "powderfit/errors.hpp"
#include "powderfit/output.hpp"
#include "powderfit/plot.hpp"

namespace {

const char* const kUsage =
    "usage: powderfit-plot SIMFILE [OUT.svg]\n"
    "       powderfit-plot --help | --version\n"
    "Draws the simulated trace of a powderfit simulation file over the field,\n"
    "with the measured trace and their difference when the file has three\n"
    "columns.  OUT.svg defaults to SIMFILE with the extension .svg.\n";

}  // namespace

static int run(int argc, char** argv) {
    // One or two file arguments are accepted, and a status set by parse ends the run with it
    // before any file is touched.
    const pf::cli::Program program{"powderfit-plot", kUsage, {}, 1, 2};
    std::vector<std::string> files;
    if (auto status = pf::cli::parse(program, {argv + 1, argv + argc}, files, std::cout, std::cerr)) return *status;
    const std::string in = files[0];
    // The default replaces the last extension with .svg, and a dot before the last '/' is not
    // taken as one: "sim.csv" gives "sim.svg", while "runs/a.b/sim" gives "runs/a.b/sim.svg".
    std::string out = files.size() >= 2 ? files[1] : in.substr(0, in.find_last_of('.') == std::string::npos || in.find_last_of('.') < in.find_last_of('/') + 1 ? in.size() : in.find_last_of('.')) + ".svg";
    try {
        powderfit::checkDistinct({{in, "simulation file", false}, {out, "SVG file", true}});
        powderfit::SimData d = powderfit::readSimFile(in);
        const std::string svg = powderfit::plotSvg(d, in);
        powderfit::OutputFile f(out);
        f.raw(svg);
        f.commit();
        std::printf("%s: %zu points%s -> %s\n", in.c_str(), d.field.size(), d.hasMeasured ? " (measured and simulated)" : "", out.c_str());
        if (d.skipped) std::printf("%d rows with a field too wide for its column were left out\n", d.skipped);
        return 0;
    } catch (const powderfit::PlotError& e) {
        std::printf("powderfit-plot: %s\n", e.what());
    } catch (const powderfit::FileError& e) {
        std::printf("powderfit-plot: %s\n", e.what());
    }
    return 1;
}

int main(int argc, char** argv) {
    powderfit::openConsole();
    return powderfit::closeConsole(run(argc, argv), 1, "powderfit-plot");
}
