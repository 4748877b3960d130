#pragma once
#include "model/model.hpp"
#include "textio/fixed.hpp"
#include "textio/records.hpp"
#include "textio/warnings.hpp"

namespace pf {

// Loads the measured spectrum named by EXPFILE into YEXP (either layout),
// reports it on the console and scales it to a largest magnitude of 400.
// Point i is compared with point i of the simulation, so the loader also
// compares the file with the simulation's field axis: fields more than half a
// step away and a different number of points are added to `warnings` (when
// given), and a fit against fewer points than the simulation has is refused
// with the error stop.
void LOADEXP(Model& m, Out& con, Warnings* warnings = nullptr);
// The same from the file `file` (a path of any length), the console line
// still naming EXPFILE.
void LOADEXP(Model& m, Out& con, Warnings* warnings, std::string_view file);
// The part after the entry records and the opening of the file.
void loadSpectrum(Model& m, Out& con, RecordFile& in, Warnings* warnings = nullptr);
// Largest magnitude of the first N measured points.
float measuredMax(const Model& m, int N);
// Scales the first N measured points to a largest magnitude of 400; a
// largest magnitude below 1e-6 is the error stop "No experimental data !".
void scaleMeasured(Model& m, int N, float ymax);

}  // namespace pf
