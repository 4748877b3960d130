#pragma once
#include <cmath>

#include "model/model.hpp"
#include <memory>

#include "simulation/pool.hpp"
#include "simulation/tables.hpp"

namespace pf {

// Working storage of the species simulation; built once, reused every call.
struct SimWork {
    SpeciesValues v;
    OrientTables t;
    bool reference = false;  // use the point-by-point sweep (tests, benchmarks)
    int threads = 0;         // threads of the fast sweep; 0 = one per core
    std::unique_ptr<SweepPool> pool;
};

// Line shape F(D) at theta point k (0-based) of the species: the derivative
// line of the harmonic and shape in use.  False when a Gaussian line lies
// beyond its cut-off and adds nothing.
inline bool lineShape(const SpeciesValues& v, float D, int k, float& F) {
    const double d = D;
    const double W2 = v.lw.LWSQ[k];
    if (v.lorentz) {
        const float U = static_cast<float>((d * d) / (0.75 * W2));
        const double u1 = 1.0 + U;
        F = static_cast<float>(v.second ? (1.0 - 3.0 * U) / (u1 * u1 * u1) : d / (u1 * u1));
        return true;
    }
    if (std::fabs(D) > v.lw.LWCUT[k]) return false;
    const float E = static_cast<float>((2.0 * (d * d)) / W2);
    const double ex = std::exp(-static_cast<double>(E));
    F = static_cast<float>(v.second ? (1.0 - 2.0 * E) * ex : d * ex);
    return true;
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
