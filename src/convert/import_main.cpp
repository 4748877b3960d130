// powderfit-import: turns a spectrometer file into the two-column layout that
// powderfit loads, optionally resampled onto a parameter file's field axis.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cli.hpp"
#include "powderfit/program.hpp"
#include "powderfit/errors.hpp"
#include "powderfit/import.hpp"
#include "powderfit/output.hpp"

namespace {

// Usage text handed to pf::cli::Program in run; the options it lists are the ones run registers
// handlers for, so an option added in one place needs adding in the other.
const char* const kUsage =
    "usage: powderfit-import IN OUT [--grid PARFILE] [--x COL] [--y COL] [--unit mT|T|G]\n"
    "                        [--slice K] [--channel N]\n"
    "       powderfit-import --help | --version\n"
    "  IN     BES3T (.DSC/.DTA), ESP/WinEPR (.spc/.par), JEOL, Magnettech (.spe,\n"
    "         .xml), Adani (.json, .dat), CIQTEK (.epr), Active Spectrum (.ESR),\n"
    "         SpecMan (.d01/.exp) or a text file of columns\n"
    "  OUT    two-column file (field in gauss, intensity) for powderfit\n"
    "  --grid PARFILE  resample onto the field axis of that parameter file, so\n"
    "                  point i lies at the field of point i of the simulation:\n"
    "                  the mean of the file's points within half a grid step\n"
    "                  where the grid is coarser, linear interpolation where not\n"
    "  --x COL, --y COL  text files: the field and intensity columns (1 and 2)\n"
    "  --unit U          text files: the field unit, mT, T or G (default: the unit\n"
    "                    of a heading such as 'Field / mT', otherwise G)\n"
    "  --slice K         a two-dimensional set (a power or temperature series of\n"
    "                    field sweeps): import sweep K (from 1)\n"
    "  --channel N       a file of several detection channels: channel N (1)\n"
    "Options may come before or after the file names; --opt=value works too.\n";

// Parses the value of --x, --y, --slice or --channel as a whole number from 1 to 100000. strtol
// stops at the first character that is not a digit, so a non-zero *end refuses trailing text such
// as '3a'. The upper bound also keeps the long within int before the cast. Example: '0' fails v <
// 1, and '12' returns 12.
int number(const std::string& s, const char* what) {
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    if (s.empty() || *end || v < 1 || v > 100000) throw pf::cli::UsageError(std::string(what) + " needs a whole number from 1, not '" + s + "'");
    return static_cast<int>(v);
}

// Refuses an OUT that is IN, a companion file of a BES3T or ESP pair, or the
// --grid parameter file, before anything is read.
void checkOutput(const std::string& in, const std::string& grid, const std::string& out) {
    // Only the output is entered with true in the third field; every other entry is a file that
    // OUT must not coincide with.
    std::vector<powderfit::RunFile> files{{in, "input file", false}};
    // companionFiles lists only existing files with IN's stem and a BES3T, ESP or SpecMan
    // extension, so an OUT of data.DTA is caught when IN is data.DSC.
    for (const std::string& companion : powderfit::companionFiles(in)) files.push_back({companion, "input's companion file", false});
    if (!grid.empty()) files.push_back({grid, "--grid parameter file", false});
    files.push_back({out, "output file", true});
    try {
        powderfit::checkDistinct(files);
    } catch (const powderfit::FileError& e) {
        // Rethrown as an ImportError so that run's single catch reports it. A message beginning
        // with '*ERR* ' loses those 6 characters, because run puts its own 'powderfit-import: ' in
        // front; rfind(prefix, 0) == 0 is a starts-with test.
        throw powderfit::ImportError(std::string(e.what()).substr(std::string_view(e.what()).rfind("*ERR* ", 0) == 0 ? 6 : 0));
    }
}

}  // namespace

// Parses the options, then in one try block checks the output name, reads and normalises the
// input, prints a summary, resamples onto --grid if given, and writes OUT. Returns 0 on success, 1
// on an ImportError, or the status that parse returns when it stops the run itself.
static int run(int argc, char** argv) {
    std::string grid;
    powderfit::ImportOptions opts;
    const pf::cli::Program program{
        "powderfit-import",
        kUsage,
        {
            {"--grid", "PARFILE", [&](const std::string& v) {
                 // An empty grid later means no resampling, so '--grid=' is refused here rather
                 // than being ignored.
                 if (v.empty()) throw pf::cli::UsageError("--grid needs a parameter file name");
                 grid = v;
             }},
            {"--x", "COL", [&](const std::string& v) { opts.xcol = number(v, "--x"); }},
            {"--y", "COL", [&](const std::string& v) { opts.ycol = number(v, "--y"); }},
            {"--slice", "K", [&](const std::string& v) { opts.slice = number(v, "--slice"); }},
            {"--channel", "N", [&](const std::string& v) { opts.channel = number(v, "--channel"); }},
            {"--unit", "U", [&](const std::string& v) {
                 // The case must match, so 'mt' is refused. readAny also refuses any --unit for a
                 // file that is not text.
                 if (v != "mT" && v != "T" && v != "G") throw pf::cli::UsageError("--unit needs mT, T or G, not '" + v + "'");
                 opts.unit = v;
             }},
        },
        2,
        2,
    };
    // files[0] and files[1] are used below without a size check, so run relies on parse stopping
    // the run unless exactly two names are given.
    std::vector<std::string> files;
    if (auto status = pf::cli::parse(program, {argv + 1, argv + argc}, files, std::cout, std::cerr)) return *status;
    const std::string& in = files[0];
    const std::string& out = files[1];
    try {
        // The clash check comes first so that nothing is read and OUT is not created when the
        // names collide.
        checkOutput(in, grid, out);
        powderfit::Spectrum s = powderfit::readAny(in, opts);
        // Refuses non-finite or non-increasing fields and reverses a descending sweep together
        // with its intensities, so field.front() is the lowest field in the range printed below.
        powderfit::normaliseAxis(s, in);
        std::printf("Format              : %s\n", s.format.c_str());
        for (const std::string& note : s.notes) std::printf("Taken               : %s\n", note.c_str());
        std::printf("Points              : %zu\n", s.field.size());
        if (s.skippedLines) std::printf("Lines skipped       : %d (header and comments)\n", s.skippedLines);
        // The fields are already in gauss; s.unit only names the unit the file used.
        std::printf("Field range         : %.4f .. %.4f G (file unit %s)\n", s.field.front(), s.field.back(), s.unit.c_str());
        if (s.freqGHz > 0) std::printf("Microwave frequency : %.6f GHz\n", s.freqGHz);
        else std::printf("Microwave frequency : not given\n");
        // Copies, so that --grid can replace both columns while s stays whole for resample.
        std::vector<double> field = s.field, y = s.intensity;
        if (!grid.empty()) {
            powderfit::Warnings warnings;
            powderfit::Grid g = powderfit::gridFromParfile(grid, &warnings);
            std::fflush(stdout);  // the warnings follow what was printed before them
            for (const std::string& w : warnings.list) std::fprintf(stderr, "powderfit-import: warning: %s\n", w.c_str());
            powderfit::Resampling how;
            // The intensities come back on g's points, and field becomes those points, so both
            // columns have g.n entries.
            y = powderfit::resample(s, g, in, &how);
            field = powderfit::gridPoints(g);
            std::printf("Resampled onto      : %d points, %.4f .. %.4f G (%s)\n", g.n, field.front(), field.back(), grid.c_str());
            std::printf("Resampling          : %s\n", powderfit::describe(how).c_str());
            // Warns when the two frequencies differ by more than 0.1 % of the grid's. Example:
            // 9.40 and 9.42 GHz differ by 0.02, which is more than 0.0094. The check is skipped
            // when either frequency is unknown (0 or less).
            if (s.freqGHz > 0 && g.freqGHz > 0 && std::fabs(s.freqGHz - g.freqGHz) > 0.001 * g.freqGHz)
                std::printf("Warning: the file's microwave frequency %.6f GHz differs from the parameter file's %.6f GHz by more than 0.1 %%\n",
                            s.freqGHz, g.freqGHz);
        } else if (s.field.size() > 524) {
            // This limit is only checked without --grid; a resampled file has the grid's point
            // count.
            std::printf("Warning: %zu points; powderfit loads at most 524 (use --grid PARFILE)\n", s.field.size());
        }
        powderfit::writeTwoColumn(out, field, y);
        std::printf("Written             : %s\n", out.c_str());
        return 0;
    } catch (const powderfit::ImportError& e) {
        // Errors go to stdout, in the same stream as the report above.
        std::printf("powderfit-import: %s\n", e.what());
        return 1;
    }
}

int main(int argc, char** argv) {
    powderfit::openConsole();
    return powderfit::closeConsole(run(argc, argv), 1, "powderfit-import");
}
