#pragma once
#include "model/model.hpp"

namespace pf {

// Reads the parameter file named by m.PARFILE into the model: file names, run
// settings (with their defaults and ranges), species blocks and nuclei.
// Malformed input ends with a TextError naming the file and line.
void READPAR(Model& m);

}  // namespace pf
