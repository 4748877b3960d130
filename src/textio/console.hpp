#pragma once
// How the programs end when their standard output fails: the library's
// (powderfit/console.hpp), under the names the program uses.
#include "powderfit/console.hpp"

namespace pf {

using powderfit::closeConsole;
using powderfit::openConsole;

}  // namespace pf
