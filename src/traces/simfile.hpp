#pragma once
#include "model/model.hpp"

namespace pf {

// Mean squared difference between YSIM and YEXP over the first NPTS points.
float SPECERR(const Model& m, int NPTS);

// Writes the simulation file: field, measured (when ILOAD is 1) and simulated
// intensity of every point, 8-column fields separated by ", ", CR LF.
void WRSIM(Model& m, const std::string& SIMFILE, int NPTS, int ILOAD);

}  // namespace pf
