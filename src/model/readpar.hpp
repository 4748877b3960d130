#pragma once
#include "model/model.hpp"
#include "textio/records.hpp"

namespace pf {

// Reads the parameter file named by m.PARFILE into the model: file names, run
// settings (with their defaults and ranges), species blocks and nuclei.
// Malformed input ends with a TextError naming the file and line.
void READPAR(Model& m);
// The same from a file already open (the fuzz target and tests use it).
void readParameters(Model& m, RecordFile& in);

}  // namespace pf
