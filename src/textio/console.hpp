#pragma once
// How the programs end when their standard output fails: openConsole and
// closeConsole, declared with the program's other manners in
// powderfit/program.hpp.
#include "powderfit/program.hpp"

namespace pf {

using powderfit::closeConsole;
using powderfit::openConsole;

}  // namespace pf
