#pragma once
// Area-normalised line shapes of the model-file engine and their field
// derivatives and antiderivatives, in double precision.
//
// One line is fixed by its shape, its Gaussian sigma (= pp / 2) and its
// Lorentzian half width gamma (= (sqrt(3)/2) pp); both > 0 is the Voigt
// convolution of the two.  The recorded line mixes absorption and its
// dispersion partner (the Hilbert transform: for the Lorentzian x/(x^2+g^2)/pi,
// for the Gaussian the Dawson function, for the Voigt the imaginary part of
// the Faddeeva function w(z), taken from libcerf).  A level selects the
// derivative: -1 the antiderivative (the integral from -infinity for the
// absorption), 0 the line, 1 and 2 its first and second field derivatives.
// The powder average projects lines over orientation intervals with the
// level one below the harmonic (engine/powder.cpp).
namespace pf::engine {

enum class Shape { Gauss, Lorentz, Voigt };

struct LineShape {
    Shape shape = Shape::Gauss;
    double sigma = 1;  // Gaussian standard deviation (G)
    double gamma = 0;  // Lorentzian half width at half maximum (G)
    double cosPhase = 1, sinPhase = 0;
};

// Whether `level` of this mix exists in closed form (levels 0..2 always; the
// antiderivative only for the pure absorption of the Gaussian and the
// Lorentzian and for the Lorentzian's dispersion).
bool hasLevel(const LineShape& s, int level);

// cos(phase) absorption + sin(phase) dispersion at level `level` (-1..2), x = B - B_res.
double lineValue(const LineShape& s, int level, double x);

// Beyond this distance from its centre a line of this shape and level adds
// less than 1e-9 of its peak; infinity when it has slow tails (Lorentzian,
// Voigt, any dispersion).
double reach(const LineShape& s);

// Dawson's function F(u) = exp(-u^2) int_0^u exp(t^2) dt (libcerf).
double dawsonF(double u);

}  // namespace pf::engine
