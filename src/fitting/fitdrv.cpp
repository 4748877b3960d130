/*
 * Runs a parameter fit of the model and writes its report. FITDRV packs the flagged parameters and
 * prints the settings. It then either runs NRESTART + 1 simplex runs through restartFrom, each
 * starting where the last ended, or hands over to fitWithExtras. Every evaluation goes through
 * FITFUN, which unpacks, simulates and scores, counts the evaluation in NCALC and logs every
 * tenth. The optional observer gets the best point and can stop the fit by throwing FitCancelled.
 * Rows of RCALC/RERR record each restart, and the best parameters are left in X and XFIT.
 */
#include "fitting/fitdrv.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "report/errstop.hpp"
#include "report/report.hpp"
#include "simulation/simdrv.hpp"
#include "traces/simfile.hpp"
#include "textio/outfile.hpp"

namespace pf {

using namespace lay;

namespace {

// The console record of an evaluation, every tenth (1, 11, 21, ...).
void logEvaluation(Out& con, int NCALC, float e) {
    // NCALC is already incremented for this evaluation, so counts 1, 11, 21 pass and 2 to 10 are
    // skipped.
    if ((NCALC - 1) % 10 != 0) return;
    // 4 blanks, count in 5 columns, 8 blanks, error in 20 columns (10 decimals).
    char rec[37];
    std::memset(rec, ' ', sizeof rec);
    putInt(rec + 4, 5, NCALC);
    putReal(rec + 17, 20, 10, e);
    con.record(std::string_view(rec, sizeof rec));
}

}  // namespace

float FITFUN(Model& m, SimWork& w, Out& con, const float* vec, const LinearWork* linear) {
    UNPACKX(m, vec);
    // A trial point without a spectrum is the worst point there is, so the
    // simplex moves away from it; only the run's own final simulation stops.
    float e = std::numeric_limits<float>::max();
    // A failed simulation leaves e at the float maximum and is tallied in NNOSPEC; the evaluation
    // still counts and is logged.
    if (simulateScaled(m, 0, m.NPTS, m.NSPEC, w)) e = linear ? solveLinear(m, *linear).error : SPECERR(m, m.NPTS);
    else ++m.NNOSPEC;
    ++m.NCALC;
    logEvaluation(con, m.NCALC, e);
    return e;
}

void checkCancel(const FitObserver* obs) {
    // Checked before the simulation, so a flag that is already set costs no further evaluation.
    if (obs && obs->cancel && obs->cancel->load()) throw FitCancelled();
}

void observe(FitObserver* obs, int NCALC, float e, const float* vec) {
    if (!obs) return;
    // The first evaluation of a fit is taken as best whatever its error; on a tie the earlier
    // point is kept.
    if (!obs->seen || e < obs->bestError) {
        obs->seen = true;
        obs->bestError = e;
        // Copies obs->NPAR values, which FITDRV sets before the first evaluation.
        std::copy(vec, vec + obs->NPAR, obs->best.begin());
    }
    if (obs->progress) {
        FitProgress p;
        p.evaluations = NCALC;
        p.error = e;
        p.bestError = obs->bestError;
        // Points into the observer's own storage, so it is valid only while the observer lives and
        // until the next improvement.
        p.best = obs->best.data();
        p.NPAR = obs->NPAR;
        obs->progress(p);
    }
}

float FitObjective::operator()(const float* vec) {
    checkCancel(obs_);
    const float e = FITFUN(m_, w_, con_, vec);
    observe(obs_, m_.NCALC, e, vec);
    return e;
}

void FITHDR(int NPAR, int MAXIT, int NRESTART, float FTOL, Out& out, bool lm) {
    out.record("");
    out.record(lm ? " Levenberg-Marquardt parameter fitting : " : " Simplex parameter fitting algorithm : ");
    out.record("");
    writeFixed(out, {skip(5), lit("Number of parameters to fit  = "), I(5)}, {iv(NPAR)});
    writeFixed(out, {skip(5), lit("Max. number of iterations    = "), I(5)}, {iv(MAXIT)});
    writeFixed(out, {skip(5), lit("Number of re-starts          = "), I(5)}, {iv(NRESTART)});
    writeFixed(out, {skip(5), lit("Fractional tolerance         = "), F(10, 7)}, {rv(FTOL)});
    out.record("");
    out.record("    Calculation          Error  ");
    out.record("    -----------        ---------");
}

float restartFrom(Model& m, FitWork& w, Objective& fn, Out& con, const FitClock& clock, int IREST, int NPAR,
                  const SearchSpace* space) {
    // XFIT becomes the first vertex; XBASE keeps the same point in model units as the centre of
    // the spread vertices.
    PACKX(m, w.XFIT.data());
    PACKX(m, w.XBASE.data());
    if (space)
        for (int j = 0; j < NPAR; ++j) w.XFIT[j] = static_cast<float>(space->toSearch(j, w.XFIT[j]));
    PUTVX(w.SIMPLX, w.XFIT.data(), 1, NPAR);
    w.YVERT[0] = fn(w.XFIT.data());
    // Taken after the first vertex is scored, so the row pairs that evaluation's count with its
    // error.
    w.RCALC[IREST] = static_cast<float>(m.NCALC);
    w.RERR[IREST] = w.YVERT[0];
    con.record("");
    writeFixed(con, {skip(6), lit("Simplex restart number "), I(2)}, {iv(IREST)});
    con.record("");
    // Vertices 2 to NPAR + 1 each start from XBASE with every coordinate moved, which gives the
    // NPAR + 1 vertices the simplex needs.
    for (int i = 2; i <= NPAR + 1; ++i) {
        w.XFIT = w.XBASE;
        for (int j = 0; j < NPAR; ++j) {
            const double r = RNDUNI(m, 1, clock);
            if (!space) {
                // With r between 0 and 1 the move is at most 15% of the value. For example, r =
                // 0.1 gives 0.4 * 0.3 = 0.12, so x becomes 1.12 x. A parameter at 0 stays at 0.
                w.XFIT[j] = static_cast<float>(((0.5 - r) * 0.3) * w.XFIT[j] + w.XFIT[j]);
                continue;
            }
            // The same spread in the model's units, kept within the bounds; a
            // bounded parameter at 0 is spread over a tenth of its range, and
            // around a global search point over the point's cell.
            const double x = w.XBASE[j];
            const bool both = space->kind[j] == SearchSpace::BOTH;
            const double range = space->hi[j] - space->lo[j];
            // For example, lo = 0, hi = 10 and x = 0 give a width of 1, so that coordinate moves
            // by at most 0.15.
            double width = x != 0 || !both ? x : 0.1 * range;
            // The division cancels the 0.3 above, so the move is at most half a cell times the
            // range. For example, cell = 0.25 and range = 10 give a move of up to 1.25.
            if (both && space->cell > 0) width = space->cell * range / 0.3;
            const float moved = static_cast<float>(((0.5 - r) * 0.3) * width + x);
            // Clamped first, so toSearch always gets a point inside the bounds.
            w.XFIT[j] = static_cast<float>(space->toSearch(j, space->clampInto(j, moved)));
        }
        PUTVX(w.SIMPLX, w.XFIT.data(), i, NPAR);
        w.YVERT[i - 1] = fn(w.XFIT.data());
    }
    AMOEBA(w.SIMPLX, w.YVERT, NPAR, m.FTOL, m.MAXIT, fn, w.amoeba, con);
    const float YBEST = BESTVX(w.SIMPLX, w.YVERT, w.XFIT.data(), NPAR);
    // Converts back to model units before unpacking, so X always holds model values.
    if (space)
        for (int j = 0; j < NPAR; ++j) w.XFIT[j] = static_cast<float>(space->toModel(j, w.XFIT[j]));
    UNPACKX(m, w.XFIT.data());
    return YBEST;
}

void FITDRV(Model& m, FitWork& w, Out& con, const FitClock& clock) {
    const double TSTART = clock.seconds();
    RNDUNI(m, -1, clock);
    const int NPAR = countFit(m);
    // The limit applies because the packed vectors hold at most MAXFIT values.
    if (NPAR > MAXFIT) ERRSTOP("Number of fit parameters too large !");
    if (NPAR == 0) {
        con.record("Number of fit parameters = 0 !");
        return;
    }
    // Keeps the starting point so the printout can show it after the fit has moved X.
    PACKX(m, w.XSTART.data());
    w.NPAR = NPAR;
    const bool extras = w.extras && w.extras->any();
    std::vector<std::string> optionLines;
    if (extras) {
        optionLines = extrasLines(*w.extras);
        for (const std::string& l : optionLines) con.record(l);
    }
    const bool lm = extras && w.extras->method == "lm";
    FITHDR(NPAR, m.MAXIT, m.NRESTART, m.FTOL, con, lm);

    if (w.observer) {
        w.observer->NPAR = NPAR;
        // Resetting seen makes the first evaluation of this fit the observer's best, even if a
        // previous fit used the same observer.
        w.observer->seen = false;
    }
    FitObjective fn(m, w.sim, con, w.observer);
    m.NCALC = 0;
    m.NNOSPEC = 0;
    float YBEST = 0;
    if (extras) {
        YBEST = fitWithExtras(m, w, con, clock, NPAR);
    } else {
        // Each run starts from the point the previous run left in X. YBEST is the last run's
        // result, not the minimum over all runs.
        for (int IREST = 0; IREST <= m.NRESTART; ++IREST) YBEST = restartFrom(m, w, fn, con, clock, IREST, NPAR, nullptr);
    }
    // Row NRESTART + 1 holds the totals, so with 11 rows NRESTART can be at most 9.
    w.RERR[m.NRESTART + 1] = YBEST;
    w.RCALC[m.NRESTART + 1] = static_cast<float>(m.NCALC);
    const float TFIT = static_cast<float>(clock.seconds() - TSTART);
    // Without a printout X still holds the best parameters, because the overwrite of X below
    // happens only when writing.
    if (!w.printout) return;

    OutFile out(m.PRTFILE);
    const std::string rule = " " + std::string(50, '-');
    out.record(rule);
    out.record("       " + std::string("       K.O.R.A.   V e l d i n"));
    out.record("       " + std::string("EPR powder data simulation and fitting"));
    out.record("       " + std::string("       ORBEX -- TAL -- QZ Lab. "));
    out.record(rule);
    // X is set back to the start to print the input parameters; the best point is put back from
    // XFIT further down.
    UNPACKX(m, w.XSTART.data());
    const Date date = clock.date();
    REPHDR(m, m.PARFILE, m.SIMFILE, m.EXPFILE, m.PRTFILE, 1, out, date);
    for (const std::string& l : optionLines) out.record(l);
    FITHDR(NPAR, m.MAXIT, m.NRESTART, m.FTOL, out, lm);
    for (int r = 0; r < m.NRESTART + 2; ++r)
        writeFixed(out, {skip(4), F(5, 0), skip(8), F(20, 10)}, {rv(w.RCALC[r]), rv(w.RERR[r])});
    out.record("");
    writeFixed(out, {skip(1), lit("Fit time               = "), F(12, 4), lit(" s")}, {rv(TFIT)});
    writeFixed(out, {skip(1), lit("Number of calculations = "), I(7)}, {iv(m.NCALC)});
    writeFixed(out, {skip(1), lit("Final error estimate   = "), F(12, 4)}, {rv(YBEST)});
    if (extras) {
        for (const std::string& l : w.extrasDone) out.record(l);
        for (const std::string& l : linearLines(w.linear, w.terms)) out.record(l);
    }
    out.record("");
    out.record(" Final parameters : ");
    // XFIT holds the final point on both paths: restartFrom converts it to model units, and
    // fitWithExtras packs it at its end.
    UNPACKX(m, w.XFIT.data());
    const std::string dummy = blankName();
    REPHDR(m, dummy, dummy, dummy, dummy, 0, out, date);
    out.record("[end]");
    out.commit();
}

}  // namespace pf
