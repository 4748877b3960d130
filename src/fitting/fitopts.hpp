#pragma once
// Opt-in extras of a fit for measured spectra that are not clean simulations:
// a polynomial baseline and a least-squares amplitude, field ranges left out
// of the comparison, bounds on the fitted parameters, a global search for
// starting points and the minimiser (the simplex, or Levenberg-Marquardt by
// the engine of engine.hpp).  Without any of them the fit is the plain one
// of fitdrv.
//
// The one idea: the baseline coefficients and the amplitude enter the model
// linearly, so they are not searched for.  At every evaluation, after the
// simulation (scaled to 400 as always), they are solved by linear least
// squares over the points outside the masks against the measured spectrum as
// loaded (also on the 400 scale); the error is the mean squared residual over
// those points.  The model of the measured spectrum is then
//     y(B) = a * ysim(B) + c0 + c1 t + c2 t^2 + c3 t^3,   t = (B - centre) / (sweep / 2),
// with a = 1 for scale "max" and as many c as the baseline order asks for.
// The field variable t runs over [-1, 1) so that the small normal equations
// stay well conditioned.  The baseline's own part of those equations depends
// only on the field and the masks, so it is formed once per fit; an
// evaluation adds a few dot products and a 5 x 5 solve to the simulation.
//
// Bounds are kept by a change of variables: the simplex moves freely in u
// and the model sees x = lo + (hi - lo)(1 + sin u)/2 (both bounds),
// x = lo - 1 + sqrt(u^2 + 1) (a lower bound only) or x = hi + 1 - sqrt(u^2 + 1)
// (an upper bound only), so no trial point ever leaves its bounds.  With any
// extra given, a linewidth that starts above zero keeps a lower bound of
// 0.001 G unless the user bounds it.
#include <array>
#include <cmath>
#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fitting/amoeba.hpp"
#include "fitting/mapping.hpp"
#include "model/model.hpp"
#include "powderfit/fit.hpp"
#include "simulation/powder.hpp"
#include "textio/fixed.hpp"

namespace pf {

struct FitWork;

constexpr int MAXBASE = 3;          // highest baseline order
constexpr double LWFLOOR = 0.001;   // gauss: lower bound that keeps a linewidth positive

// The extras of a fit and what ran (powderfit/fit.hpp).
using FitExtras = powderfit::FitExtras;
using FitRun = powderfit::FitRun;
using FitClock = powderfit::Clock;
using powderfit::Scale;
using powderfit::Search;
using powderfit::fromWord;
using powderfit::toWord;

// Reads a fit options file (TOML) or text: a TextError
// ("*ERR* FILE: line N: key ...") on a file that cannot be read, bad TOML,
// an unknown key or a bad value.
using powderfit::readFitOptions;
using powderfit::parseFitOptions;
// A TOML text as toml++ may be given it: characters outside ASCII are refused
// (TextError naming the line and column) outside comments and become '?'
// inside them.  The model file reader uses it too.
std::string asciiText(const std::string& text, const std::string& name);

// What is wrong with the extras for this model ("" when nothing): bounds
// keys naming no fitted parameter, bounds in the wrong order, a search over
// parameters without both bounds (named), masks that leave too few points.
std::string checkExtras(const Model& m, const FitExtras& o);

// The linear part of the model at one simulation.
struct LinearTerms {
    double scale = 1;                      // a
    int order = -1;                        // baseline order
    std::array<double, MAXBASE + 1> coef{};  // c0..c3 (unused ones 0)
    float error = 0;                       // mean squared residual over the unmasked points
};

// Work storage of the linear solve, filled once per fit for the model's
// field axis and the masks.
struct LinearWork {
    int order = -1;
    bool lsq = false;
    int n = 0;                                        // unmasked points
    std::array<int, MAXPTS> idx{};                    // their 0-based indices, increasing
    std::array<std::array<double, MAXBASE + 1>, MAXPTS> T{};  // t^0..t^3 at each of those points
    std::array<double, MAXPTS> y{};                   // the measured spectrum there
    std::array<std::array<double, MAXBASE + 1>, MAXBASE + 1> G{};  // sum T_k T_l
    std::array<double, MAXBASE + 1> Ty{};             // sum T_k y
    double centre = 0, half = 1;                      // t = (B - centre) / half
};
void prepareLinear(const Model& m, const FitExtras& o, LinearWork& lw);
// Solves the symmetric positive semidefinite system A x = b of size p <= N
// (a scale and the baseline terms; a model file's joint fit adds a
// background) by a Cholesky factorisation of the unit-diagonal form; an
// unknown whose pivot falls below kSmallPivot (a term the data cannot tell
// from the others) is 0.  A and b are overwritten.  The arithmetic is the
// same for every N: only the arrays' room differs.
constexpr double kSmallPivot = 1.0e-12;  // relative pivot below which a linear term is left at 0
template <std::size_t N>
void solveSmall(std::array<std::array<double, N>, N>& A, std::array<double, N>& b, int p, std::array<double, N>& x) {
    std::array<double, N> d{}, z{};
    std::array<bool, N> on{};
    for (int i = 0; i < p; ++i) d[i] = A[i][i] > 0 ? 1.0 / std::sqrt(A[i][i]) : 0.0;
    for (int i = 0; i < p; ++i) {
        for (int j = 0; j < p; ++j) A[i][j] *= d[i] * d[j];
        b[i] *= d[i];
    }
    for (int i = 0; i < p; ++i) {  // A's lower triangle becomes L
        double s = A[i][i];
        for (int k = 0; k < i; ++k)
            if (on[k]) s -= A[i][k] * A[i][k];
        on[i] = d[i] > 0 && s > kSmallPivot;
        if (!on[i]) continue;
        A[i][i] = std::sqrt(s);
        for (int j = i + 1; j < p; ++j) {
            double t = A[j][i];
            for (int k = 0; k < i; ++k)
                if (on[k]) t -= A[j][k] * A[i][k];
            A[j][i] = t / A[i][i];
        }
    }
    for (int i = 0; i < p; ++i) {
        if (!on[i]) continue;
        double t = b[i];
        for (int k = 0; k < i; ++k)
            if (on[k]) t -= A[i][k] * z[k];
        z[i] = t / A[i][i];
    }
    for (int i = p - 1; i >= 0; --i) {
        x[i] = 0;
        if (!on[i]) continue;
        double t = z[i];
        for (int k = i + 1; k < p; ++k)
            if (on[k]) t -= A[k][i] * x[k];
        x[i] = t / A[i][i];
    }
    for (int i = 0; i < p; ++i) x[i] *= d[i];
}

// Solves a and the c over the unmasked points for YSIM against YEXP.
LinearTerms solveLinear(const Model& m, const LinearWork& lw);
// The solved terms by name, in the order every report lists them: "scale"
// (scale "lsq" only), then "baseline.c0" ... up to the baseline's order.
std::vector<std::pair<std::string, double>> linearTerms(const LinearWork& lw, const LinearTerms& t);
// Value of the baseline at 0-based point i.
double baselineAt(const LinearWork& lw, const LinearTerms& t, const Model& m, int i);

// How the simplex sees each fitted parameter (stored units, packing order).
struct SearchSpace {
    enum Kind { FREE, BOTH, LOWER, UPPER };
    int NPAR = 0;
    std::array<Kind, MAXFIT> kind{};
    std::array<double, MAXFIT> lo{}, hi{};
    // While a global search point is refined: the width of its cell as a
    // share of each range (0 otherwise); the first simplex spans one cell.
    double cell = 0;
    double toModel(int j, double u) const;   // search coordinate -> stored value
    double toSearch(int j, double x) const;  // stored value -> search coordinate
    double clampInto(int j, double x) const;
};
SearchSpace searchSpaceOf(const Model& m, const FitExtras& o);

// Residual and design columns of the linear parameters at the model's
// current X, for the uncertainties of a fit with extras.  Simulates once.
// The residual is r_i = model_i - measured_i (model as above) at the
// unmasked points; columns[k] is d r / d values[k] at the same points, that
// is ysim for the scale and t^k for baseline coefficient k.  The Jacobian
// columns of the fitted (nonlinear) parameters are a * d ysim / d p on the
// same points, with a the scale (1 for "max"), the linear parameters held.
struct LinearDesign {
    std::vector<int> points;                    // 0-based, increasing
    std::vector<double> residual;
    std::vector<std::string> names;             // "scale" (lsq only), "baseline.c0" ...
    std::vector<double> values;
    std::vector<std::vector<double>> columns;
    double scale = 1;                           // a
};
LinearDesign linearDesign(Model& m, SimWork& w, const FitExtras& o);

// The fit with extras: runs in place of the plain restarts inside FITDRV
// (after its settings block, with NCALC at 0) and returns the best error;
// X holds the best point.  The console and printout lines it adds are kept
// in the fit's work storage.
float fitWithExtras(Model& m, FitWork& w, Out& con, const FitClock& clock, int NPAR);

// The lines that describe the extras (console and printout, after the fit
// settings block) and the fitted linear terms (printout, after the error).
std::vector<std::string> extrasLines(const FitExtras& o);
std::vector<std::string> linearLines(const LinearWork& lw, const LinearTerms& t);

}  // namespace pf
