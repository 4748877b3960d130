#pragma once
// Uncertainties of fitted parameters.  After a fit has put its best point into
// X, the residual vector r = YSIM - YEXP (the point-by-point difference on the
// common 400 scale whose mean square the fit minimises) is differentiated with
// respect to every fitted parameter by central differences, each derivative
// checked against a halved step.  The covariance of the parameters is the
// heteroscedasticity-consistent sandwich
//     C = (J'J)+ J' D W D' J (J'J)+,   W = diag(r_i^2 / (1 - h_ii)),
// where D carries the noise of the measured spectrum's largest point, which
// fixed the scale of every other point, through the scaling to 400.  A
// parameter the spectrum does not depend on, or only in a fixed combination
// with others (a singular J'J), is reported undetermined, never with a number.
// The same linearisation gives the Gauss-Newton step to the least-squares
// minimum, which tells how far short of it the simplex stopped.  The step
// simulations leave X exactly as it was and YSIM as the best point's spectrum;
// NCALC is not counted.
//
// A fit with extras (fitopts.hpp) compares a * YSIM + baseline with YEXP over
// the unmasked points.  Its linear terms (the scale a with scale "lsq", the
// baseline coefficients) then join the fitted parameters: their Jacobian
// columns are YSIM and the powers of the field variable t, those of the fitted
// parameters are a times the derivatives of YSIM, and masked points have no
// row.  The scaling noise of the measured spectrum's largest point is carried
// as before, whether or not that point is masked.

#include <array>
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "model/model.hpp"
#include "powderfit/fit.hpp"
#include "simulation/powder.hpp"

namespace pf {

struct UncertaintyOptions {
    // Propagate the noise of the measured spectrum's largest point through its
    // scaling to 400 (the D above); off gives the plain sandwich, for comparison.
    bool propagateScaling = true;
    // Divide each squared residual by 1 - h_ii, h_ii the point's leverage (HC2);
    // off scales them all by N/(N - M) (HC1), which underestimates parameters
    // whose information sits in a few points.
    bool leverage = true;
    // |correlation| above which a pair of parameters is named in a warning.
    double correlationLimit = 0.8;
    // Distance from the least-squares minimum, in sigmas, above which a
    // parameter is named in a warning.
    double offMinimumLimit = 0.5;
};

// One fitted parameter, in the packing order of the fit.
struct ParamUncertainty {
    int species = 0;         // 1-based; 0 for a linear term of a fit with extras
    int nucleus = 0;         // 1..5, or 0 for a species parameter
    std::string name;        // intensity, lw_pp, lw_perp, g_x, g_y, g_z, A_x, A_y, A_z, Q;
                             // scale, baseline.c0 .. baseline.c3 for the linear terms
    int column = 0;          // column of the parameter table X; 0 for a linear term
    double value = 0;        // in the user's units: g as g, widths and couplings in gauss
    std::optional<double> sigma;                // standard deviation; empty when undetermined
    std::optional<std::array<double, 2>> ci95;  // value -+ 1.96 sigma; empty when undetermined
    // Step from value to the least-squares minimum that the linearised model
    // predicts (Gauss-Newton); the simplex search often stops short of it.
    std::optional<double> toMinimum;
};

struct Uncertainty {
    int N = 0;                // points compared (unmasked ones with extras)
    int M = 0;                // fitted parameters, linear terms included
    double noise = 0;         // noise of the measured spectrum on the 400 scale (residualNoise)
    std::optional<double> reducedChi2;  // sum r^2 / (N - M) / noise^2; empty when noise is 0 or N <= M
    std::vector<ParamUncertainty> parameters;  // the fitted ones, then the linear terms
    // M x M in the order of parameters; empty entries where either parameter is undetermined.
    std::vector<std::vector<std::optional<double>>> correlation;
    std::vector<std::string> warnings;
};

// DER_SNR noise estimate: 1.482602/sqrt(6) median |2y_i - y_(i-2) - y_(i+2)|,
// unbiased for white Gaussian noise on a signal that is smooth over 5 points
// (the fit's uncertainties and the model file's spectra use it).
template <class T>
double derSnr(const T* y, int n) {
    if (n < 5) return 0;
    std::vector<double> d;
    d.reserve(n - 4);
    for (int i = 2; i < n - 2; ++i) d.push_back(std::fabs(2.0 * y[i] - y[i - 2] - y[i + 2]));
    const std::size_t h = d.size() / 2;
    std::nth_element(d.begin(), d.begin() + h, d.end());
    double med = d[h];
    if (d.size() % 2 == 0) med = 0.5 * (med + *std::max_element(d.begin(), d.begin() + h));
    return 1.482602 / std::sqrt(6.0) * med;
}

// Nucleus of column c: 0 for the species columns 1..6, else 1..5.
int parameterNucleus(int column);
// "species 1 lw_pp", "species 1 nucleus 2 A_z", "baseline.c1": how messages
// name a parameter.
std::string parameterLabel(const ParamUncertainty& p);

using FitExtras = powderfit::FitExtras;

// The noise of the measured spectrum from the fit's residual r (at the
// points where active is true, in order): DER_SNR,
// 1.482602/sqrt(6) median |2 r_i - r_(i-2) - r_(i+2)|.  On the measured
// spectrum itself that estimate reads sharp lines as noise (their second
// differences are large at every point of a line); what is left after the
// fit is the noise and a misfit that is smooth where the model is close, so
// the estimate holds on sharp and smooth spectra alike.
double residualNoise(const std::vector<double>& r, const std::vector<bool>& active);

// REQUIRES: m holds the best point of a finished fit in X, its fit flags, and
// the measured spectrum scaled to 400 in YEXP (ILOAD = 1); extras, when not
// null, are the extras the fit ran with (checked by checkExtras).  May end the
// run (ErrStop) where the simulation would; X is restored on every path.
Uncertainty estimateUncertainty(Model& m, SimWork& w, const UncertaintyOptions& opt = {},
                                const FitExtras* extras = nullptr);

}  // namespace pf
