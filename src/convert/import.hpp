#pragma once
#include <stdexcept>
#include <string>
#include <vector>

#include "model/model.hpp"
#include "powderfit/errors.hpp"
#include "textio/warnings.hpp"

namespace pf::imp {

// A failure of the importer: one line naming the file and the key or position.
// Its kind as the library's FileError has it (a file that cannot be read, a
// malformed one).
class ImportError : public std::runtime_error {
public:
    using Kind = powderfit::FileError::Kind;
    explicit ImportError(const std::string& m, Kind kind = Kind::Malformed) : std::runtime_error(m), kind_(kind) {}
    Kind kind() const { return kind_; }
    static Kind kindOf(int err) { return powderfit::FileError::kindOf(err); }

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
// By the file's contents (a BES3T descriptor, an ESP parameter file), then by
// its extension (.DSC/.DTA, .spc/.par in any case); anything else is text,
// unless it is binary.  Axes that are not a field (time, frequency) and
// two-dimensional sets without a slice are refused with the reason.  A unit
// is for text files only: the others name their own.
Spectrum readAny(const std::string& path, const ImportOptions& o);
Spectrum readAny(const std::string& path, int xcol = 1, int ycol = 2, const std::string& unit = "");

// One binary number of a spectrometer file: fmt C (int8), S (int16), I (int32),
// F (float32) or D (float64), stored big- or little-endian, decoded on a host
// of either byte order.
double decodeNumber(const unsigned char* p, char fmt, bool bigEndian);

// Gauss per unit of a field unit (G, mT, T; case as spectrometers write it).
double gaussPerUnit(const std::string& unit, const std::string& file, const std::string& key);

// The field axis of a parameter file: point i at start + (i - 1) * step.
struct Grid {
    double start = 0, step = 0;
    int n = 0;
    double freqGHz = 0;
};
// Settings of the file that were replaced by their defaults (a point count
// outside 128 to 512 gives a grid of 128 points) go to `warnings` when given.
Grid gridFromParfile(const std::string& parfile, Warnings* warnings = nullptr);
Grid gridOf(const Model& m);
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

// Checks the axis: finite values, strictly monotonic; turns a falling axis round.
void normaliseAxis(Spectrum& s, const std::string& file);

// Writes the two-column layout that powderfit loads (CR LF line ends).
void writeTwoColumn(const std::string& path, const std::vector<double>& field, const std::vector<double>& y);

}  // namespace pf::imp
