#pragma once
#include <stdexcept>
#include <string>
#include <vector>

namespace pf::plot {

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
SimData readSimFile(const std::string& path);
// The same from the file's text held in memory; the name is for messages.
SimData parseSimFile(const std::string& text, const std::string& name);

// Evenly spaced "nice" tick values covering lo..hi; just lo and hi when the
// range is too narrow for its magnitude to hold distinct nice values.
std::vector<double> niceTicks(double lo, double hi, int target = 6);

// The figure: simulated (and measured) traces over the field, a difference
// panel below when a measured trace is present, axes, ticks and a legend.
// Values whose range double arithmetic cannot span are refused (PlotError).
std::string plotSvg(const SimData& d, const std::string& title);

}  // namespace pf::plot
