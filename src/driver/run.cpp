/*
 * Runs the parameter-file program once. It prints the banner, takes the file name from the command
 * line or a prompt, and reads and reports the model. It then loads the measured spectrum, fits,
 * runs the final simulation and writes the outputs, each only as far as the load and optimize
 * switches and the options ask. Warnings collect in one shared Warnings object and are flushed to
 * err after each step that can add some, and once more when an error ends the run.
 */
#include "run.hpp"

#include <iostream>
#include <optional>

#include "powderfit/model.hpp"
#include "powderfit/output.hpp"
#include "powderfit/program.hpp"
#include "powderfit/results.hpp"

namespace pf {

using powderfit::Console;

namespace {

// Writes the warnings collected so far and forgets them.
void report(powderfit::Warnings& warnings, std::ostream& err) {
    for (const std::string& text : warnings.list) err << "powderfit: warning: " << text << "\n";
    // Clearing the list lets runProgram's handlers call this again after an error without
    // repeating lines already written.
    warnings.list.clear();
}

void run(const std::vector<std::string>& args, std::istream& in, Console& con, const powderfit::Clock& clock,
         const RunOptions& opts, powderfit::Warnings& warnings, std::ostream& err) {
    powderfit::printBanner(con);
    std::string parfile;
    if (!args.empty()) {
        powderfit::checkParameterFileName(args[0]);
        parfile = args[0];
        con.record("Loading parameters...");
    } else {
        parfile = powderfit::askParameterFileName(in, con);
    }
    powderfit::Model model = powderfit::Model::read(parfile, &warnings);
    report(warnings, err);
    model.report(con, clock.date());
    powderfit::FitOptions fo;
    // Assigning through the FitExtras base replaces only the fields loaded from the options file;
    // the rest of fo keeps its defaults.
    if (!opts.fitOptions.empty()) static_cast<powderfit::FitExtras&>(fo) = model.loadFitOptions(opts.fitOptions);
    const bool load = model.get("load") == 1;
    // A fit needs the measured spectrum, so optimize counts only when load is 1.
    const bool fit = load && model.get("optimize") == 1;
    // Outputs that would land on an input or on each other, or that cannot be
    // written, are found now, not after a long fit.
    std::vector<powderfit::RunFile> files{{parfile, "parameter file", false}};
    if (load) files.push_back({model.file("experiment"), "measured spectrum file", false});
    if (!opts.fitOptions.empty()) files.push_back({opts.fitOptions, "fit options file", false});
    files.push_back({model.file("simulation"), "simulation file", true});
    if (fit) files.push_back({model.file("printout"), "printout file", true});
    if (!opts.results.empty()) files.push_back({opts.results, "results file", true});
    // Entries flagged true are outputs. Clashes and unwritable outputs stop the run here, before
    // the measured spectrum is loaded or any fit starts.
    powderfit::checkDistinct(files);
    if (fit) powderfit::checkWritable(model.file("printout"));
    powderfit::checkWritable(model.file("simulation"));
    if (!opts.results.empty()) powderfit::checkWritable(opts.results);
    if (load) {
        model.loadMeasured(&con, &warnings);
        report(warnings, err);
    }
    std::optional<powderfit::FitResult> result;
    if (fit) {
        fo.clock = clock;
        fo.console = &con;
        // Uncertainties are computed for --uncertainties and also whenever a results file is
        // requested.
        fo.uncertainties = opts.uncertainties || !opts.results.empty();
        result = model.fit(fo);
        if (result->zeroSpectra > 0)
            err << "powderfit: note: " << result->zeroSpectra << " of the fit's " << result->evaluations
                << " trial points simulated to no spectrum (zero at every point); the fit moved away from them\n";
        powderfit::printFitCompleted(con);
        con.record("");
        con.record(" See output files for results.");
        if (opts.uncertainties && result->ran) powderfit::printUncertainties(*result, con);
    }
    model.simulate();
    std::optional<double> finalError;
    if (load) {
        // The error is narrowed to float before it is printed and kept for the results file, so
        // both show the same value.
        const float e = static_cast<float>(model.spectralError(fo));
        finalError = e;
        powderfit::printFinalError(e, con);
    }
    model.writeSimulation(model.file("simulation"), fo);
    if (!opts.results.empty()) powderfit::writeResults(opts.results, model, result ? &*result : nullptr, finalError);
    con.record("Finished !");
}

}  // namespace

int runProgram(const std::vector<std::string>& args, std::istream& in, Console& con, const powderfit::Clock& clock,
               const RunOptions& opts, std::ostream& err) {
    powderfit::Warnings warnings;
    try {
        run(args, in, con, clock, opts, warnings, err);
        return EXIT_NORMAL;
    } catch (const powderfit::StopError& e) {
        report(warnings, err);
        e.print(con);
        return EXIT_ERRSTOP;
    } catch (const powderfit::FileError& e) {
        report(warnings, err);
        powderfit::printFileError(e, con);
        return EXIT_TEXTERROR;
    }
}

}  // namespace pf
