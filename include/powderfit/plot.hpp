#pragma once
// Figures of simulation files: the simulated trace over the field, with the
// measured trace and their difference when the file has them, drawn as one
// self-contained SVG document.  Every failure (a file that cannot be read, a
// row that is not two or three numbers, values whose range double arithmetic
// cannot span) is a PlotError, one line naming the file.
#include <stdexcept>
#include <string>
#include <vector>

namespace powderfit {

// A failure of a plot: one line naming the file and the line or the reason.
class PlotError : public std::runtime_error {
public:
    explicit PlotError(const std::string& m) : std::runtime_error(m) {}
};

// A simulation file: field and simulated intensity, and the measured one when
// the file has three columns.  Rows whose field shows the overflow mark are
// left out and counted.
struct SimData {
    std::vector<double> field, measured, simulated;
    bool hasMeasured = false;
    int skipped = 0;
};

// Reads a simulation file (rows of "field,simulated" or
// "field,measured,simulated", CR LF or LF line ends, blank lines passed over);
// a file of fewer than two points is refused.
SimData readSimFile(const std::string& path);

// The figure: simulated (and measured) traces over the field, a difference
// panel below when a measured trace is present, axes, ticks and a legend;
// `title` heads it (escaped for XML).
// REQUIRES: d.field non-empty, d.simulated (and d.measured when hasMeasured)
// of the same length.
std::string plotSvg(const SimData& d, const std::string& title);

}  // namespace powderfit
