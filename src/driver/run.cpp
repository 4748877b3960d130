#include "driver/run.hpp"

#include <iostream>
#include <optional>

#include "powderfit/model.hpp"
#include "powderfit/results.hpp"
#include "report/errstop.hpp"
#include "textio/outfile.hpp"
#include "textio/records.hpp"
#include "textio/warnings.hpp"

namespace pf {

using namespace lay;

namespace {

void banner(Out& con) {
    con.record("");
    con.record(" --------------------------------------------");
    con.record(" |      K.O.R.A.         V e l d i n        |");
    con.record(" |  EPR powder data simulation and fitting  |");
    con.record(" |       ORBEX  --  TAL  --  QZ Lab.        |");
    con.record(" --------------------------------------------");
}

// The answer to the file-name prompt: a fixed-column read of 32 columns.
std::string promptName(std::istream& in, Out& con) {
    writeFixed(con, {skip(1), lit("Enter parameter filename : "), open()}, {});
    std::string line;
    if (!std::getline(in, line)) throw TextError("*ERR* standard input: unexpected end of file at the file name prompt");
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string field = line.substr(0, 32);
    field.resize(32, ' ');
    return field;
}

// Writes the warnings collected so far and forgets them.
void report(Warnings& warnings, std::ostream& err) {
    for (const std::string& text : warnings.list) err << "powderfit: warning: " << text << "\n";
    warnings.list.clear();
}

void run(const std::vector<std::string>& args, std::istream& in, Out& con, const FitClock& clock,
         const RunOptions& opts, Warnings& warnings, std::ostream& err) {
    banner(con);
    std::string parfile;
    if (!args.empty()) {
        const std::string problem = nameProblem(args[0], "parameter file name");
        if (!problem.empty()) throw TextError("*ERR* " + problem);
        parfile = args[0];
        con.record("Loading parameters...");
    } else {
        parfile = promptName(in, con);
    }
    powderfit::Model model = powderfit::Model::read(parfile, &warnings);
    report(warnings, err);
    model.report(con, clock.date());
    powderfit::FitOptions fo;
    if (!opts.fitOptions.empty()) static_cast<powderfit::FitExtras&>(fo) = model.loadFitOptions(opts.fitOptions);
    const bool load = model.get("load") == 1;
    const bool fit = load && model.get("optimize") == 1;
    // Outputs that would land on an input or on each other, or that cannot be
    // written, are found now, not after a long fit.
    std::vector<RunFile> files{{parfile, "parameter file", false}};
    if (load) files.push_back({model.file("experiment"), "measured spectrum file", false});
    if (!opts.fitOptions.empty()) files.push_back({opts.fitOptions, "fit options file", false});
    files.push_back({model.file("simulation"), "simulation file", true});
    if (fit) files.push_back({model.file("printout"), "printout file", true});
    if (!opts.results.empty()) files.push_back({opts.results, "results file", true});
    checkDistinct(files);
    if (fit) checkWritable(model.file("printout"));
    checkWritable(model.file("simulation"));
    if (!opts.results.empty()) checkWritable(opts.results);
    if (load) {
        model.loadMeasured(&con, &warnings);
        report(warnings, err);
    }
    std::optional<powderfit::FitResult> result;
    if (fit) {
        fo.clock = clock;
        fo.console = &con;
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
        const float e = static_cast<float>(model.spectralError(fo));
        finalError = e;
        powderfit::printFinalError(e, con);
    }
    model.writeSimulation(model.file("simulation"), fo);
    if (!opts.results.empty()) powderfit::writeResults(opts.results, model, result ? &*result : nullptr, finalError);
    con.record("Finished !");
}

}  // namespace

int runProgram(const std::vector<std::string>& args, std::istream& in, Out& con, const FitClock& clock,
               const RunOptions& opts, std::ostream& err) {
    Warnings warnings;
    try {
        run(args, in, con, clock, opts, warnings, err);
        return EXIT_NORMAL;
    } catch (const ErrStop& e) {
        report(warnings, err);
        e.print(con);
        return EXIT_ERRSTOP;
    } catch (const TextError& e) {
        report(warnings, err);
        con.record(std::string_view(e.what()).substr(0, RECLEN));
        return EXIT_TEXTERROR;
    }
}

}  // namespace pf
