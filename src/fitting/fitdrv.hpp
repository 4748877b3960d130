#pragma once
#include <array>
#include <atomic>
#include <exception>
#include <functional>

#include "fitting/amoeba.hpp"
#include "fitting/clock.hpp"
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
};

// The objective: unpack, simulate all species, spectral error; counts the
// evaluations in NCALC and logs every tenth to the console.
class FitFun : public Objective {
public:
    FitFun(Model& m, SimWork& w, Out& con, FitObserver* obs = nullptr) : m_(m), w_(w), con_(con), obs_(obs) {}
    float operator()(const float* vec) override;

private:
    Model& m_;
    SimWork& w_;
    Out& con_;
    FitObserver* obs_;
};
float FITFUN(Model& m, SimWork& w, Out& con, const float* vec);

// The fit settings block.
void FITHDR(int NPAR, int MAXIT, int NRESTART, float FTOL, Out& out);

// Runs the fit with restarts, writes the printout file and leaves the best
// parameters in X.
void FITDRV(Model& m, FitWork& w, Out& con, const FitClock& clock);

}  // namespace pf
