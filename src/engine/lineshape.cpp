/*
 * Evaluates the model-file engine's line shapes as absorption/dispersion pairs and mixes them by
 * the phase in lineValue. gauss and lorentz use closed forms for levels -1 to 2; voigt takes the
 * Faddeeva function from libcerf and builds its derivatives from it. hasLevel tells callers which
 * levels exist in closed form. reach tells them how far from its centre a line has to be
 * evaluated.
 */
#include "engine/lineshape.hpp"

#include <cerf.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>

namespace pf::engine {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kSqrt2 = std::numbers::sqrt2;
const double kSqrtPi = std::sqrt(kPi);

// Faddeeva's w(z) = exp(-z^2) erfc(-iz) from libcerf's C interface.
std::complex<double> faddeeva(std::complex<double> z) {
    // libcerf's w_of_z takes a C99 complex, so the std::complex is copied part by part with the
    // GNU __real__/__imag__ extensions.
    double _Complex c;
    __real__ c = z.real();
    __imag__ c = z.imag();
    const double _Complex w = w_of_z(c);
    return {__real__ w, __imag__ w};
}

struct Pair {
    double absorption, dispersion;
};

// The dispersion partner (Dawson's function) only when `dispersion`.
Pair gauss(double sigma, int level, double x, bool dispersion) {
    // Example: at x = sigma, g = exp(-0.5)/(sigma sqrt(2 pi)), about 0.242/sigma; u is the Dawson
    // argument.
    const double g = std::exp(-0.5 * (x / sigma) * (x / sigma)) / (sigma * std::sqrt(2.0 * kPi));
    const double u = x / (sigma * kSqrt2);
    const double f = dispersion ? dawsonF(u) : 0.0;
    switch (level) {
        // The cumulative normal: 0 far below the line, 0.5 at x = 0 and 1 far above it.
        case -1: return {0.5 * std::erfc(-u), 0.0};  // the dispersion's has no closed form
        case 0: return {g, kSqrt2 * f / (kPi * sigma)};
        case 1: return {-x / (sigma * sigma) * g, (1.0 - 2.0 * u * f) / (kPi * sigma * sigma)};
        default:
            return {(x * x / (sigma * sigma) - 1.0) / (sigma * sigma) * g,
                    (-2.0 * f - 2.0 * u * (1.0 - 2.0 * u * f)) / (kPi * sigma * sigma * sigma * kSqrt2)};
    }
}

Pair lorentz(double gamma, int level, double x) {
    const double d = x * x + gamma * gamma;
    switch (level) {
        // The absorption part runs from 0 to 1. The dispersion part log(d)/(2 pi) grows without
        // bound, so only differences of it are meaningful.
        case -1: return {0.5 + std::atan(x / gamma) / kPi, std::log(d) / (2.0 * kPi)};
        case 0: return {gamma / (kPi * d), x / (kPi * d)};
        case 1: return {-2.0 * gamma * x / (kPi * d * d), (gamma * gamma - x * x) / (kPi * d * d)};
        default:
            return {gamma * (6.0 * x * x - 2.0 * gamma * gamma) / (kPi * d * d * d),
                    2.0 * x * (x * x - 3.0 * gamma * gamma) / (kPi * d * d * d)};
    }
}

// w(z)/(sigma sqrt(2 pi)), z = (x + i gamma)/(sigma sqrt 2): absorption + i dispersion;
// d/dx = d/dz / (sigma sqrt 2), w' = -2 z w + 2i/sqrt(pi), w'' = (4z^2 - 2) w - 4iz/sqrt(pi).
Pair voigt(double sigma, double gamma, int level, double x) {
    const double s2 = sigma * kSqrt2;
    const std::complex<double> z(x / s2, gamma / s2);
    const std::complex<double> w = faddeeva(z);
    const std::complex<double> i(0.0, 1.0);
    std::complex<double> v;
    switch (level) {
        case 0: v = w; break;
        // Each field derivative divides by s2 once, since z = x / s2.
        case 1: v = (-2.0 * z * w + 2.0 * i / kSqrtPi) / s2; break;
        default: v = ((4.0 * z * z - 2.0) * w - 4.0 * i * z / kSqrtPi) / (s2 * s2); break;
    }
    // Scales w so that the Voigt absorption has unit area.
    v /= sigma * std::sqrt(2.0 * kPi);
    return {v.real(), v.imag()};
}

}  // namespace

double dawsonF(double u) { return dawson(u); }

bool hasLevel(const LineShape& s, int level) {
    if (level >= 0) return true;
    // Neither part of the Voigt has a closed antiderivative.
    if (s.shape == Shape::Voigt) return false;
    return s.shape == Shape::Lorentz || s.sinPhase == 0.0;
}

double lineValue(const LineShape& s, int level, double x) {
    Pair p{};
    switch (s.shape) {
        case Shape::Gauss: p = gauss(s.sigma, level, x, s.sinPhase != 0.0); break;
        case Shape::Lorentz: p = lorentz(s.gamma, level, x); break;
        case Shape::Voigt: p = voigt(s.sigma, s.gamma, level, x); break;
    }
    // With no dispersion part, gauss was also spared the Dawson evaluation.
    if (s.sinPhase == 0.0) return s.cosPhase * p.absorption;
    return s.cosPhase * p.absorption + s.sinPhase * p.dispersion;
}

double reach(const LineShape& s) {
    if (s.shape != Shape::Gauss || s.sinPhase != 0.0) return std::numeric_limits<double>::infinity();
    // 6.5^2 / 2 = 21.125, so the Gaussian there is about 6.7e-10 of its peak.
    return 6.5 * s.sigma;  // exp(-21) ~ 1e-9 of the peak
}

}  // namespace pf::engine
