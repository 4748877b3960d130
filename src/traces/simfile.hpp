#pragma once
#include "model/model.hpp"

namespace pf {

// Mean squared difference between YSIM and YEXP over the first NPTS points.
float SPECERR(const Model& m, int NPTS);

// Writes the simulation file: field, measured (when ILOAD is 1) and simulated
// intensity of every point, 8-column fields with 3 decimals separated by ", ",
// CR LF.  A value too wide for 8 columns (a field of 10000 G or more) gets the
// columns it needs, so no value is lost; files whose values fit keep the
// fixed layout byte for byte.  The measured column holds YEXP, or the NPTS
// values of `measured` when given (a measured spectrum seen another way,
// without touching the model's own).
void WRSIM(const Model& m, const std::string& SIMFILE, int NPTS, int ILOAD, const float* measured = nullptr);

}  // namespace pf
