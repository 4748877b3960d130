// Line shapes of the model-file engine against numerical references written
// here: the Voigt line as the convolution of its Gaussian and Lorentzian, the
// dispersion as the Hilbert transform of the absorption, derivatives as
// finite differences and the antiderivative as a quadrature.
#include "engine/lineshape.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>

namespace pf::engine {
namespace {

constexpr double kPi = std::numbers::pi;

double gaussian(double s, double x) { return std::exp(-x * x / (2 * s * s)) / (s * std::sqrt(2 * kPi)); }
double lorentzian(double g, double x) { return g / (kPi * (x * x + g * g)); }
double lorentzDispersion(double g, double x) { return x / (kPi * (x * x + g * g)); }

// int f over [-L, L] by the trapezoid rule with n steps.
double integrate(const std::function<double(double)>& f, double L, int n) {
    const double h = 2 * L / n;
    double sum = 0.5 * (f(-L) + f(L));
    for (int i = 1; i < n; ++i) sum += f(-L + i * h);
    return sum * h;
}

// (1/pi) PV int f(t) / (x - t) dt = (1/pi) int_0^inf (f(x - s) - f(x + s)) / s ds
double hilbert(const std::function<double(double)>& f, double x, double L) {
    const int n = 400000;
    const double h = L / n;
    double sum = 0;
    for (int i = 0; i < n; ++i) {
        const double s = (i + 0.5) * h;
        sum += (f(x - s) - f(x + s)) / s;
    }
    return sum * h / kPi;
}

TEST(EngineLineShape, VoigtIsTheConvolutionOfItsGaussianAndLorentzian) {
    const double s = 1.3, g = 0.8;
    LineShape v{Shape::Voigt, s, g};
    LineShape d = v;
    d.cosPhase = 0, d.sinPhase = 1;
    const double peak = lineValue(v, 0, 0);
    for (double x : {0.0, 0.7, 2.5, 6.0, 20.0}) {
        // Gaussian-weighted quadrature of the Lorentzian and of its dispersion
        const double abs = integrate([&](double t) { return gaussian(s, t) * lorentzian(g, x - t); }, 12 * s, 24000);
        const double dis =
            integrate([&](double t) { return gaussian(s, t) * lorentzDispersion(g, x - t); }, 12 * s, 24000);
        EXPECT_NEAR(lineValue(v, 0, x), abs, 1e-6 * peak) << x;
        EXPECT_NEAR(lineValue(d, 0, x), dis, 1e-6 * peak) << x;
    }
}

TEST(EngineLineShape, DispersionIsTheHilbertTransformOfTheAbsorption) {
    struct Case {
        LineShape shape;
        std::function<double(double)> absorption;
    } cases[] = {
        {{Shape::Gauss, 0.9, 0, 0, 1}, [](double x) { return gaussian(0.9, x); }},      // Dawson's function
        {{Shape::Lorentz, 1, 0.6, 0, 1}, [](double x) { return lorentzian(0.6, x); }},  // closed form
    };
    for (const Case& c : cases) {
        LineShape a = c.shape;
        a.cosPhase = 1, a.sinPhase = 0;
        const double peak = lineValue(a, 0, 0);
        for (double x : {0.0, 0.5, 1.7, 4.0}) {
            const double want = c.shape.shape == Shape::Lorentz ? lorentzDispersion(0.6, x)
                                                                 : hilbert(c.absorption, x, 40.0);
            EXPECT_NEAR(lineValue(c.shape, 0, x), want, 2e-6 * peak) << x;
        }
    }
}

TEST(EngineLineShape, LevelsAreDerivativesAndTheAntiderivativeOfTheLine) {
    const LineShape shapes[] = {
        {Shape::Gauss, 1.1, 0, 1, 0},                                   // absorption
        {Shape::Lorentz, 1, 0.7, std::cos(0.4), std::sin(0.4)},         // mixed with dispersion
        {Shape::Voigt, 0.8, 0.5, std::cos(-0.3), std::sin(-0.3)},       // Voigt mixed
        {Shape::Gauss, 1.1, 0, std::cos(0.9), std::sin(0.9)},           // Gaussian mixed (Dawson)
    };
    const double h = 1e-4;
    for (const LineShape& s : shapes) {
        for (int level = 1; level <= 2; ++level) {
            const double scale = std::abs(lineValue(s, level, 0.3)) + std::abs(lineValue(s, level - 1, 0.3));
            for (double x : {-2.0, -0.3, 0.0, 0.9, 3.0}) {
                const double fd = (lineValue(s, level - 1, x + h) - lineValue(s, level - 1, x - h)) / (2 * h);
                EXPECT_NEAR(lineValue(s, level, x), fd, 1e-6 * scale) << int(s.shape) << " level " << level << " x " << x;
            }
        }
        if (!hasLevel(s, -1)) continue;
        // the antiderivative's differences are integrals of the line
        const double q = integrate([&](double t) { return lineValue(s, 0, 0.5 * (t + 1) * 3.5 - 1.2); }, 1.0, 20000) *
                         3.5 / 2.0;
        EXPECT_NEAR(lineValue(s, -1, 2.3) - lineValue(s, -1, -1.2), q, 1e-7) << int(s.shape);
    }
    EXPECT_FALSE(hasLevel(LineShape{Shape::Voigt, 1, 1}, -1));                // no closed form
    EXPECT_FALSE(hasLevel(LineShape{Shape::Gauss, 1, 0, 0.5, 0.8}, -1));      // Gaussian dispersion
}

}  // namespace
}  // namespace pf::engine
