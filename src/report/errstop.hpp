#pragma once
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "powderfit/errors.hpp"
#include "textio/fixed.hpp"

namespace pf {

// The error stop: a condition found by the program ends the run.  It carries
// the console records of its message block; main writes them and ends the
// run with exit status 1.
// It is the library's StopError (powderfit/errors.hpp).
using ErrStop = powderfit::StopError;

// Ends the run with "ERROR:  " and the message (at most 64 characters) and
// "*** STOP ***".
[[noreturn]] void ERRSTOP(std::string_view message);

}  // namespace pf
