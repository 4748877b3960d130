#pragma once
// Output files, and the checks of a run's outputs before any work: the
// library's (powderfit/output.hpp), under the names the program uses.
#include "powderfit/output.hpp"
#include "textio/fixed.hpp"

namespace pf {

using OutFile = powderfit::OutputFile;
using RunFile = powderfit::RunFile;
using powderfit::checkDistinct;
using powderfit::checkWritable;
using powderfit::temporaryTarget;

}  // namespace pf
