#pragma once
#include "model/model.hpp"
#include "textio/fixed.hpp"
#include "textio/records.hpp"

namespace pf {

// Loads the measured spectrum named by EXPFILE into YEXP (either layout),
// reports it on the console and scales it to a largest magnitude of 400.
void LOADEXP(Model& m, Out& con);
// The part after the entry records and the opening of the file.
void loadSpectrum(Model& m, Out& con, RecordFile& in);
// Largest magnitude of the first N measured points.
float measuredMax(const Model& m, int N);
// Scales the first N measured points to a largest magnitude of 400; a
// largest magnitude below 1e-6 is the error stop "No experimental data !".
void scaleMeasured(Model& m, int N, float ymax);

}  // namespace pf
