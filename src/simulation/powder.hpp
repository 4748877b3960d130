#pragma once
#include <cmath>

#include "model/model.hpp"
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "simulation/pool.hpp"
#include "simulation/tables.hpp"

namespace pf {

// Working storage of the species simulation; built once, reused every call.
struct SimWork {
    SpeciesValues v;
    OrientTables t;
    bool reference = false;  // use the point-by-point sweep (tests, benchmarks)
    int threads = 0;         // threads of the fast sweep; 0 = one per core
    bool portableKernel = false;  // Gaussian lines by the portable kernel even where a wider one runs (tests)
    std::unique_ptr<SweepPool> pool;
    // Told once when worker threads cannot be started and the simulation goes
    // on in the calling thread alone (same results); by default a line on
    // standard error.
    std::function<void(const std::string&)> note = [](const std::string& text) { std::cerr << text << '\n'; };
};

// The derivative line shapes at distance d from the resonance, every step
// rounded where the model rounds it.  Both sweeps call these, so the point-by-
// point and the fast sweep evaluate a line with the same arithmetic.
// Lorentzian, with w075 = 0.75 W2: U = D^2 / (0.75 W2), F = D / (1 + U)^2 or
// (1 - 3U) / (1 + U)^3 for the second harmonic.
template <bool SECOND>
inline float lorentzF(double d, double w075) {
    const float U = static_cast<float>((d * d) / w075);
    const double u1 = 1.0 + U;
    return static_cast<float>(SECOND ? (1.0 - 3.0 * U) / (u1 * u1 * u1) : d / (u1 * u1));
}

// Gaussian: E = 2 D^2 / W2, F = D exp(-E) or (1 - 2E) exp(-E).
inline float gaussianF(double d, double W2, bool second) {
    const float E = static_cast<float>((2.0 * (d * d)) / W2);
    const double ex = std::exp(-static_cast<double>(E));
    return static_cast<float>(second ? (1.0 - 2.0 * E) * ex : d * ex);
}

// Line shape F(D) at theta point k (0-based) of the species: the derivative
// line of the harmonic and shape in use.  False when a Gaussian line lies
// beyond its cut-off and adds nothing.
inline bool lineShape(const SpeciesValues& v, float D, int k, float& F) {
    const double W2 = v.lw.LWSQ[k];
    if (v.lorentz) {
        F = v.second ? lorentzF<true>(D, 0.75 * W2) : lorentzF<false>(D, 0.75 * W2);
        return true;
    }
    if (std::fabs(D) > v.lw.LWCUT[k]) return false;
    F = gaussianF(D, W2, v.second);
    return true;
}

// Field of point i (1-based) of the sweep.
inline float fieldPoint(const SpeciesValues& v, int i) {
    return static_cast<float>(v.HSTART + (i - 1) * static_cast<double>(v.HSTEP));
}

// The species spectrum at a point from the point's sum over projections.
inline float speciesValue(const SpeciesValues& v, float SUM) {
    return static_cast<float>((((static_cast<double>(v.blk.FTH) * SUM) * v.X1) * v.FNORM) / v.NCONF);
}

// Steps before the sweep: field axis constants, species values, linewidths,
// checks and orientation tables.  May end the run (ErrStop).
void preparePowder(Model& m, int s, SimWork& w);
// The field sweep evaluated point by point, every line at every point: the
// reference against which the fast sweep is checked.
void sweepReference(Model& m, int s, SimWork& w);
// The fast sweep: bit-identical results.
void sweepFast(Model& m, int s, SimWork& w);

// The powder spectrum of species s into YSIM(1..NPTS), with HFIELD.
void POWDER(Model& m, int s, SimWork& w);

}  // namespace pf
