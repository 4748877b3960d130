#pragma once
#include "model/model.hpp"
#include "simulation/powder.hpp"

namespace pf {

// Simulates species ICALC (0 = all species) into the per-species store,
// sums the species into YSIM and scales the sum to a largest magnitude of 400.
void SIMDRV(Model& m, int ICALC, int NPTS, int NSPEC, SimWork& w);

}  // namespace pf
