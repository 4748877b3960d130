#pragma once
#include "model/model.hpp"
#include "simulation/tables.hpp"

namespace pf {

// Working storage of the species simulation; built once, reused every call.
struct SimWork {
    SpeciesValues v;
    OrientTables t;
};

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
