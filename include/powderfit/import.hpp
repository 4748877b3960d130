#pragma once
// Spectrometer files: reading a measured spectrum from any maker's file the
// importer knows (BES3T, ESP, JEOL, Magnettech, Adani, CIQTEK, Active
// Spectrum, SpecMan) or from text columns, bringing its field axis into rising
// order, resampling it onto a parameter file's field axis and writing the
// two-column layout the program loads.  Every failure is an ImportError: one
// line naming the file and the key or position, with the kind a FileError
// has (a file that cannot be read, a malformed one).
// (Model::importMeasured does all of this onto a model's own axis.)
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "powderfit/errors.hpp"

namespace powderfit {

// A failure of the importer: one line naming the file and the key or position.
class ImportError : public std::runtime_error {
public:
    using Kind = FileError::Kind;
    explicit ImportError(const std::string& m, Kind kind = Kind::Malformed) : std::runtime_error(m), kind_(kind) {}
    Kind kind() const { return kind_; }
    static Kind kindOf(int err) { return FileError::kindOf(err); }

private:
    Kind kind_;
};

// A measured spectrum as read from a spectrometer file, field in gauss.
struct Spectrum {
    std::vector<double> field, intensity;
    std::string format;    // what was read, for the summary
    std::string unit = "G";  // the file's own field unit
    double freqGHz = 0;    // microwave frequency, 0 when the file gives none
    int skippedLines = 0;  // text files: header and comment lines passed over
    std::vector<std::string> notes;  // what the user should know (the channel or slice taken)
};

// What to take from a file: text columns and their unit, and for
// two-dimensional sets and files of several channels the slice (1-based;
// 0 = refuse a 2D set) and the channel (1-based).
struct ImportOptions {
    int xcol = 1, ycol = 2;
    int slice = 0;
    int channel = 1;
    std::string unit;  // text files: the field unit (G, mT, T); empty = from a heading, else G
};

// Reads a spectrometer file or a text file of columns.  The format is found by
// the file's contents (a BES3T descriptor, an ESP parameter file, the other
// makers' files), then by its extension (.DSC/.DTA, .spc/.par in any case);
// anything else is text, unless it is binary.  Axes that are not a field
// (time, frequency) and two-dimensional sets without a slice are refused with
// the reason.  A unit is for text files only: the others name their own.  For
// text, the field unit is o.unit (G, mT or T) when given; otherwise the one
// named in the heading line right above the first row of numbers, written as
// in "Field / mT", "Field [mT]" or "B (mT)"; otherwise gauss.
Spectrum readAny(const std::string& path, const ImportOptions& o);

// The files a read of `path` may open: the name with each extension of the
// halves of a BES3T, ESP or SpecMan pair (.DSC/.DTA, .par/.spc, .d01/.exp, in
// upper and lower case), those that exist, in that fixed order; `path` itself
// is among them when its extension is one of these.  A name without an
// extension has none.  Nothing is opened to find them.
std::vector<std::string> companionFiles(const std::string& path);

// Checks the axis: finite values, strictly monotonic; turns a falling axis
// round.  `file` names the file in messages.
void normaliseAxis(Spectrum& s, const std::string& file);

// The field axis of a parameter file: point i at start + (i - 1) * step.
struct Grid {
    double start = 0, step = 0;
    int n = 0;
    double freqGHz = 0;
};
// The grid of a parameter file, computed as the simulation computes it.
// Settings of the file that were replaced by their defaults (a point count
// outside 128 to 512 gives a grid of 128 points) go to `warnings` when given.
Grid gridFromParfile(const std::string& parfile, Warnings* warnings = nullptr);
// The grid's field values, each rounded to single precision as the simulation does.
std::vector<double> gridPoints(const Grid& g);

// What resample did: how many grid values are means of the file's points
// (and of how few and how many), how many are interpolated.
struct Resampling {
    int averaged = 0, interpolated = 0;
    std::size_t fewest = 0, most = 0;
};
// The spectrum on the grid.  Where the grid is coarser than the file, each
// grid value is the average of the file's points within half a grid step of
// it (two or more of them): their mean, moved to the grid point's field along
// their least-squares slope; elsewhere it is interpolated linearly between
// the two neighbouring points.  The field axis must be rising (normaliseAxis) and
// cover every point of the grid; a grid of a negative sweep falls and is
// resampled point for point all the same.  `how` receives what was done.
std::vector<double> resample(const Spectrum& s, const Grid& g, const std::string& file, Resampling* how = nullptr);
// One line for the console: averaged, interpolated, or where each.
std::string describe(const Resampling& r);

// Writes the two-column layout that powderfit loads (field with four
// decimals, intensity with nine significant digits, CR LF line ends) through
// an OutputFile: beside the target, then renamed.
void writeTwoColumn(const std::string& path, const std::vector<double>& field, const std::vector<double>& y);

}  // namespace powderfit
