#pragma once
#include "model/model.hpp"
#include "textio/fixed.hpp"

namespace pf {

// Loads the measured spectrum named by EXPFILE into YEXP (either layout),
// reports it on the console and scales it to a largest magnitude of 400.
void LOADEXP(Model& m, Out& con);

}  // namespace pf
