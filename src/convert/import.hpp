#pragma once
// The importer inside the library: the public types and functions
// (powderfit/import.hpp) under the names the library uses, and what only the
// library calls: the readers of one format each, the readers from bytes held
// in memory (the fuzz targets and the tests use them), binary numbers, field
// units, and the grid of a model already read.
#include <string>
#include <vector>

#include "model/model.hpp"
#include "powderfit/import.hpp"
#include "textio/warnings.hpp"

namespace pf::imp {

using ImportError = powderfit::ImportError;
using Spectrum = powderfit::Spectrum;
using ImportOptions = powderfit::ImportOptions;
using Grid = powderfit::Grid;
using Resampling = powderfit::Resampling;
using powderfit::companionFiles;
using powderfit::describe;
using powderfit::gridFromParfile;
using powderfit::gridPoints;
using powderfit::normaliseAxis;
using powderfit::readAny;
using powderfit::resample;
using powderfit::writeTwoColumn;

// BES3T: descriptor (.DSC) and data (.DTA); either name may be given, the
// companion is found whatever the case of its extension.
Spectrum readBes3t(const std::string& path, const ImportOptions& o = {});
// ESP/WinEPR: descriptor (.par) and data (.spc); either name may be given.
Spectrum readEsp(const std::string& path, const ImportOptions& o = {});
// Text with two or more columns; xcol and ycol are 1-based column numbers.
// The field unit is `unit` (G, mT or T) when given; otherwise the one named
// in the heading line right above the first row of numbers, written as in
// "Field / mT", "Field [mT]" or "B (mT)"; otherwise gauss.
Spectrum readText(const std::string& path, int xcol = 1, int ycol = 2, const std::string& unit = "");
// The same three from the bytes of the files held in memory; the names are
// used in messages only.
Spectrum bes3tFromBytes(const std::string& descriptor, const std::string& data, const std::string& dscName,
                        const std::string& dtaName, const ImportOptions& o = {});
Spectrum espFromBytes(const std::string& params, const std::string& data, const std::string& parName,
                      const std::string& spcName, const ImportOptions& o = {});
Spectrum textFromBytes(const std::string& text, const std::string& name, int xcol = 1, int ycol = 2,
                       const std::string& unit = "");
// readAny with the text options alone.
Spectrum readAny(const std::string& path, int xcol = 1, int ycol = 2, const std::string& unit = "");

// One binary number of a spectrometer file: fmt C (int8), S (int16), I (int32),
// F (float32) or D (float64), stored big- or little-endian, decoded on a host
// of either byte order.
double decodeNumber(const unsigned char* p, char fmt, bool bigEndian);

// Gauss per unit of a field unit (G, mT, T; case as spectrometers write it).
double gaussPerUnit(const std::string& unit, const std::string& file, const std::string& key);

// The grid of a model already read.
Grid gridOf(const Model& m);

}  // namespace pf::imp
