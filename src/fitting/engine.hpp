#pragma once
// The least-squares fit engine: Levenberg-Marquardt on a residual vector and
// a global search refined by it.  It knows only a residual function and a
// parameter space (the bounds and their change of variables, SearchSpace of
// fitopts.hpp); it has no console, printout or model inside, and tells its
// observer of every evaluation and of every refined start.  The parameter
// file's printout is one such observer, the library's progress callback
// another.
//
// The one idea: the minimiser works in the search coordinates u of the space,
// where every bound is already kept by the change of variables, so the solver
// (Ceres Solver's Levenberg-Marquardt with a dense QR) sees an unconstrained
// problem.  Its Jacobian is taken by forward differences in u, one extra
// residual evaluation per parameter, with a step of 1e-3 max(1, |u|): the
// model stores its parameters as float, so a smaller step would mostly
// measure rounding.
//
// The global search evaluates a set of start points spread over the bounded
// box, refines the best of them by Levenberg-Marquardt and keeps the lowest
// error.  A refined start whose error ends within 1 % of the best (and 1e-9
// absolute) counts as ending in the best basin.
#include <functional>
#include <string>
#include <vector>

#include "fitting/fitopts.hpp"

namespace pf {

// The problem: `size` residuals of `NPAR` parameters in the model's stored
// units.  `eval` fills r (size values) at x (NPAR values) and returns false
// when the point gives no spectrum (residuals that are not finite count so
// too).  `stopped`, when given, is asked after every iteration of
// Levenberg-Marquardt: true ends the run there, not usable.  The error the
// engine reports is the mean squared residual, sum r^2 / size.
struct ResidualProblem {
    int NPAR = 0;
    int size = 0;
    std::function<bool(const double* x, double* r)> eval;
    std::function<bool()> stopped;
};

// What the engine tells as it runs; either may be empty.
struct EngineObserver {
    // After every evaluation of the residuals: the error and the point (stored units).
    std::function<void(double error, const double* x)> evaluated;
    // After a start of the global search has been refined: its number in the
    // order of refinement (1-based), the search point's error and the refined one.
    std::function<void(int rank, int point, double startError, double error)> refined;
};

struct LmSettings {
    int maxIterations = 200;
    double functionTolerance = 1.0e-9;   // relative decrease of the cost that ends the run
    double parameterTolerance = 1.0e-9;  // relative step that ends the run
};

struct LmResult {
    std::vector<double> x;   // best point, stored units
    double error = 0;        // mean squared residual there
    int iterations = 0;
    bool usable = false;     // the start gave a spectrum
    std::string stop;        // why the solver stopped (its own words)
};

// Levenberg-Marquardt from x0 (stored units, inside the bounds of sp).  The
// solver prints nothing, and the process's logging is left as the host set it:
// a run that meets a point without residuals where it needs a Jacobian ends
// there, not usable, at its start values.
LmResult levenbergMarquardt(const ResidualProblem& p, const SearchSpace& sp, const std::vector<double>& x0,
                            const LmSettings& s = {}, const EngineObserver* obs = nullptr);

// Points of a global search and how many of the best are refined, when the
// user has not said: they grow with the number of parameters and with the
// size of the box in the space's natural units (see the definition).
int defaultStarts(const SearchSpace& sp, const std::vector<double>& resolution);
int defaultRefined(int starts, int NPAR);

struct SearchOutcome {
    LmResult best;
    int starts = 0;       // points evaluated
    int refined = 0;      // of them refined
    int inBestBasin = 0;  // refined starts that ended within 1 % of the best error
    std::vector<double> startErrors;  // error of every point, in the order given
};

// The global search: `unit` holds K points of the unit cube (K x NPAR, row by
// row), mapped onto the bounds of sp (every parameter must have both); all are
// evaluated, the `refine` best refined by Levenberg-Marquardt.
SearchOutcome globalLm(const ResidualProblem& p, const SearchSpace& sp, const std::vector<float>& unit, int refine,
                       const LmSettings& s = {}, const EngineObserver* obs = nullptr);

// Within the best basin: error e against the best error b.
bool inBasin(double e, double b);

}  // namespace pf
