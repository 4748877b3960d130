#pragma once
// The powder engine of model files: field-swept cw spectra of randomly
// oriented species in double precision, without the parameter file's limits.
//
// The input is already resolved: principal values in gauss and plain g,
// isotopes as (spin, coupling scale, abundance) lists, widths as [perp, par]
// pairs.  Reading a model file, names, defaults and checks live in the model
// file library; this unit only computes.  The parameter file's own engine
// (single precision, fixed grids, bit-exact) is a separate path; a species
// that names a theta code is averaged on that code's grid and weights here too.
//
// Intensities are absolute: each line is area-normalised and weighted by its
// transition probability and isotopologue abundance; a species contributes
// `weight` times its average over the sphere, independent of the grid and of
// the number of points.
#include <array>
#include <span>
#include <string>
#include <vector>

namespace pf::engine {

// Principal values along the g tensor's axes x, y, z.
using Principal = std::array<double, 3>;

// One isotope a nucleus may be: spin, the factor on A and A_strain (the ratio
// of its nuclear g factor to the reference isotope's; 1 for a plain spin) and
// its abundance (fraction 0..1).  The abundances of a nucleus' list may sum
// to less than 1: the rest is nonmagnetic (spin 0).
struct Isotope {
    double spin = 0.5;
    double scale = 1.0;
    double abundance = 1.0;
};

struct Nucleus {
    std::vector<Isotope> isotopes{Isotope{}};  // one entry, abundance 1: a plain spin
    int count = 1;                             // equivalent nuclei with these values
    Principal A{};                             // G
    bool axialA = true;                        // A given as a scalar or [perp, par]
    double Q = 0;                              // quadrupole term as in the parameter file
    Principal A_strain{};                      // FWHM of the principal A values (G)
    double lw_m_b = 0, lw_m_c = 0;             // width b*M + c*M^2 by this entry's total projection M
    // Correlation (-1..1) of this nucleus' A strain with the g strain along
    // each principal axis: a line's strain variance gains 2 rho (g part)(A part),
    // so lines of one sign of M narrow and of the other broaden.
    double strain_correlation = 0;
};

// A width of the [perp, par] form: w(theta)^2 = par^2 cos^2 + perp^2 sin^2.
struct Width {
    double perp = 0, par = 0;
};

struct Species {
    double weight = 1.0;
    Principal g{2.0, 2.0, 2.0};
    bool axial = true;  // g given as a scalar or [perp, par] (and every A axial)
    Width lw_gauss, lw_lorentz;  // pp widths; both > 0: Voigt
    Principal g_strain{};        // FWHM of the principal g values
    std::vector<Nucleus> nuclei;
    int theta_code = -1;         // -1: the converged automatic grid; else the parameter file's code
    int phi_points = 0;          // with theta_code, for a rhombic species
};

// modulate() (powder.cpp) copies every setting but the field one by one
// onto its fine axis: a setting added here is to be copied there too.
struct Spectrum {
    double frequency = 9.5;     // GHz
    std::vector<double> field;  // G, rising; may be non-uniform
    int harmonic = 1;           // 0, 1, 2
    double modulation = 0;      // pp modulation amplitude (G)
    double phase = 0;           // degrees
    double offset = 0;          // G
};

// What the engine cannot do with these values, "" when it can (a width of 0
// at some orientation, a spin that is not a multiple of 1/2, ...).
std::string problem(const Spectrum& spectrum, const Species& species);

// The spectrum of one species (weight included) at every field of
// `spectrum.field`, written to `out` (same size).
void simulateSpecies(const Spectrum& spectrum, const Species& species, std::span<double> out);

// The sum over species.
void simulate(const Spectrum& spectrum, std::span<const Species> species, std::span<double> out);

}  // namespace pf::engine
