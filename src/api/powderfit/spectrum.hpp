#pragma once
// Spectrometer files: reading a measured spectrum from any maker's file the
// importer knows (BES3T, ESP, JEOL, Magnettech, Adani, CIQTEK, Active
// Spectrum, SpecMan) or from text, bringing its field axis into rising order,
// resampling it onto a parameter file's field axis and writing the
// two-column layout the program loads.  Errors are ImportError, one line naming the file and the reason.
// (Model::importMeasured does all of this onto a model's own axis.)
#include "convert/import.hpp"

namespace powderfit {

using ImportError = pf::imp::ImportError;
using Spectrum = pf::imp::Spectrum;
using ImportOptions = pf::imp::ImportOptions;
using Grid = pf::imp::Grid;
using Resampling = pf::imp::Resampling;

using pf::imp::describe;
using pf::imp::gridFromParfile;
using pf::imp::gridPoints;
using pf::imp::normaliseAxis;
using pf::imp::readAny;
using pf::imp::resample;
using pf::imp::writeTwoColumn;

}  // namespace powderfit
