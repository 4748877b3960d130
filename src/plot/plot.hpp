#pragma once
// Plots inside the library: the public types and functions
// (powderfit/plot.hpp) under the names the library uses, and the pieces the
// tests and fuzz targets reach on their own: the parse of a simulation file
// held in memory and the choice of tick values.
#include <string>
#include <vector>

#include "powderfit/plot.hpp"

namespace pf::plot {

using PlotError = powderfit::PlotError;
using SimData = powderfit::SimData;
using powderfit::plotSvg;
using powderfit::readSimFile;

// A simulation file from its text held in memory; the name is for messages.
SimData parseSimFile(const std::string& text, const std::string& name);

// Evenly spaced "nice" tick values covering lo..hi; just lo and hi when the
// range is too narrow for its magnitude to hold distinct nice values.
std::vector<double> niceTicks(double lo, double hi, int target = 6);

}  // namespace pf::plot
