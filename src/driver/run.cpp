#include "driver/run.hpp"

#include <iostream>
#include <memory>

#include "driver/errstop.hpp"
#include "driver/report.hpp"
#include "fitting/fitdrv.hpp"
#include "model/readpar.hpp"
#include "simulation/simdrv.hpp"
#include "traces/loadexp.hpp"
#include "traces/simfile.hpp"
#include "textio/outfile.hpp"
#include "textio/records.hpp"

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
    return blankName(field);
}

void run(Model& m, FitWork& w, const std::vector<std::string>& args, std::istream& in, Out& con,
         const FitClock& clock) {
    banner(con);
    if (!args.empty()) {
        const std::string problem = nameProblem(args[0], "parameter file name");
        if (!problem.empty()) throw TextError("*ERR* " + problem);
        m.PARFILE = blankName(args[0]);
        con.record("Loading parameters...");
    } else {
        m.PARFILE = promptName(in, con);
    }
    READPAR(m);
    REPHDR(m, m.PARFILE, m.SIMFILE, m.EXPFILE, m.PRTFILE, 1, con, clock.date());
    // Outputs that cannot be written are found now, not after a long fit.
    const bool fit = m.IOPT == 1 && m.ILOAD == 1;
    if (fit) checkWritable(m.PRTFILE);
    checkWritable(m.SIMFILE);
    if (m.ILOAD == 1) LOADEXP(m, con);
    if (fit) {
        FITDRV(m, w, con, clock);
        if (m.NNOSPEC > 0)
            std::cerr << "powderfit: note: " << m.NNOSPEC << " of the fit's " << m.NCALC
                      << " trial points simulated to no spectrum (zero at every point); the fit moved away from them\n";
        con.record("");
        con.record("");
        con.record(" ****** FIT COMPLETED! ******");
        con.record("");
        con.record(" See output files for results.");
    }
    SIMDRV(m, 0, m.NPTS, m.NSPEC, w.sim);
    if (m.ILOAD == 1) {
        const float e = SPECERR(m, m.NPTS);
        con.record("");
        writeFixed(con, {skip(1), lit("Final spectral error = "), F(20, 10)}, {rv(e)});
        con.record("");
    }
    WRSIM(m, m.SIMFILE, m.NPTS, m.ILOAD);
    con.record("Finished !");
}

}  // namespace

int runProgram(const std::vector<std::string>& args, std::istream& in, Out& con, const FitClock& clock) {
    auto m = std::make_unique<Model>();
    auto w = std::make_unique<FitWork>();
    try {
        run(*m, *w, args, in, con, clock);
        return EXIT_NORMAL;
    } catch (const ErrStop& e) {
        e.print(con);
        return EXIT_ERRSTOP;
    } catch (const TextError& e) {
        con.record(std::string_view(e.what()).substr(0, RECLEN));
        return EXIT_TEXTERROR;
    }
}

}  // namespace pf
