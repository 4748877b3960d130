#pragma once
#include "model/model.hpp"
#include "textio/records.hpp"
#include "textio/warnings.hpp"

namespace pf {

// Reads the parameter file named by m.PARFILE into the model: file names, run
// settings (with their defaults and ranges), species blocks and nuclei.
// Malformed input ends with a TextError naming the file and line.  Settings
// replaced by their defaults, and other settings that cannot be what the user
// meant (a frequency in MHz, a species with no line inside the sweep), are
// added to `warnings` when it is given; the values stored are the same.
void READPAR(Model& m, Warnings* warnings = nullptr);
// The same from a file already open (the fuzz target and tests use it).
void readParameterRecords(Model& m, RecordFile& in, Warnings* warnings = nullptr);

}  // namespace pf
