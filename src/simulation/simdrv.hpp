#pragma once
#include "model/model.hpp"
#include "simulation/powder.hpp"

namespace pf {

// Simulates species ICALC (0 = all species) into the per-species store,
// sums the species into YSIM and scales the sum to a largest magnitude of 400.
void SIMDRV(Model& m, int ICALC, int NPTS, int NSPEC, SimWork& w);

// As SIMDRV, but a sum that is zero at every point is returned as false
// (YSIM left zero) instead of ending the run: a fit's trial point may fall
// there.
bool simulateScaled(Model& m, int ICALC, int NPTS, int NSPEC, SimWork& w);

}  // namespace pf
