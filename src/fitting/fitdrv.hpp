#pragma once
#include <array>
#include <atomic>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "fitting/amoeba.hpp"
#include "fitting/clock.hpp"
#include "fitting/fitopts.hpp"
#include "fitting/mapping.hpp"
#include "simulation/powder.hpp"
#include "textio/fixed.hpp"

namespace pf {

// What an observer of a fit sees after every evaluation.
struct FitProgress {
    int evaluations = 0;      // NCALC so far
    float error = 0;          // spectral error of this evaluation
    float bestError = 0;      // lowest error so far
    const float* best = nullptr;  // packed parameters of the lowest error (NPAR values)
    int NPAR = 0;
};

// Optional observers of a fit, for front ends other than the console: a
// progress callback after every evaluation, and a flag that another thread
// sets to end the fit at its next evaluation (FITDRV then throws FitCancelled).
struct FitObserver {
    std::function<void(const FitProgress&)> progress;
    const std::atomic<bool>* cancel = nullptr;
    // Kept by the objective: the best point seen.
    PackedVec best{};
    float bestError = 0;
    bool seen = false;
    int NPAR = 0;
};

// Thrown out of a fit whose cancel flag was set; the best point seen is in
// the observer.
class FitCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "the fit was cancelled"; }
};

// Working storage of the fit, built once for the run.
struct FitWork {
    PackedVec XSTART{}, XBASE{}, XFIT{};
    Simplex SIMPLX{};
    VertVals YVERT{};
    AmoebaWork amoeba;
    std::array<float, 11> RCALC{}, RERR{};
    SimWork sim;
    FitObserver* observer = nullptr;  // none for the console program
    bool printout = true;             // write the printout file
    int NPAR = 0;                     // parameters of the last fit
    // Extras of the fit (fitopts.hpp); none or nothing set gives the plain fit.
    const FitExtras* extras = nullptr;
    LinearWork linear;                // their linear solve
    SearchSpace space;                // bounds as the simplex sees them
    LinearTerms terms;                // linear terms at the best point
    std::vector<float> searchPoints;  // global search: the points (stored units), starts x NPAR
    std::vector<float> searchErrors;
    std::vector<std::string> extrasDone;  // printout lines of the search
    FitRun run;                       // which method and search ran
};

// The objective: unpack, simulate all species, spectral error; counts the
// evaluations in NCALC and logs every tenth to the console.
class FitObjective : public Objective {
public:
    FitObjective(Model& m, SimWork& w, Out& con, FitObserver* obs = nullptr) : m_(m), w_(w), con_(con), obs_(obs) {}
    float operator()(const float* vec) override;

private:
    Model& m_;
    SimWork& w_;
    Out& con_;
    FitObserver* obs_;
};
// With `linear` (a fit with extras) the error is the mean squared residual
// after the linear solve instead of SPECERR.
float FITFUN(Model& m, SimWork& w, Out& con, const float* vec, const LinearWork* linear = nullptr);
// Tells the observer (when there is one) of an evaluation at the packed
// point vec; throws FitCancelled when its flag is set.
void observe(FitObserver* obs, int NCALC, float e, const float* vec);
void checkCancel(const FitObserver* obs);

// One restart from the current X: the first vertex, the restart records, the
// spread vertices, the simplex, and the best vertex back into X.  Row IREST
// of the restart table is filled.  With a search space the simplex works in
// its coordinates and the vertices are spread in the model's units.
float restartFrom(Model& m, FitWork& w, Objective& fn, Out& con, const FitClock& clock, int IREST, int NPAR,
                  const SearchSpace* space);

// The fit settings block; a fit by Levenberg-Marquardt names it in the title.
void FITHDR(int NPAR, int MAXIT, int NRESTART, float FTOL, Out& out, bool lm = false);

// Runs the fit with restarts, writes the printout file and leaves the best
// parameters in X.
void FITDRV(Model& m, FitWork& w, Out& con, const FitClock& clock);

}  // namespace pf
