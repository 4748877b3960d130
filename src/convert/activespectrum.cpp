// Active Spectrum .ESR files: tab-separated text.  A header of "KEY<TAB>value"
// lines (STARTING SWEEP FIELD (G), NUMBER OF POINTS, FREQUENCY (MHz), ...)
// precedes a table headed "FIELD (G)<TAB>INTENSITY" whose columns are the
// field in gauss, the spectrum averaged over the sweeps, then each single
// sweep.  The averaged column is what is read.
#include <string>
#include <vector>

#include "convert/common.hpp"
#include "convert/vendors.hpp"

namespace pf::imp {

using namespace detail;

namespace {

bool isTableHeading(const std::string& line) {
    const std::vector<std::string> f = listOf(line, '\t');
    return f.size() >= 2 && f[0] == "FIELD (G)" && f[1] == "INTENSITY";
}

}  // namespace

Spectrum activeSpectrumFromBytes(const std::string& text, const std::string& name, const ImportOptions& o) {
    refuseEmpty(text, name, true);
    if (o.slice > 1) throw ImportError(name + ": --slice " + std::to_string(o.slice) + " asked for, but the file holds one averaged spectrum");
    if (o.channel != 1) throw ImportError(name + ": --channel " + std::to_string(o.channel) + ": only the averaged spectrum is read");
    Spectrum s;
    s.unit = "G";
    s.format = "Active Spectrum .ESR (the averaged column)";
    bool table = false;
    double points = 0;
    int lineNo = 0;
    for (const std::string& line : splitLines(text)) {
        ++lineNo;
        if (!table) {
            if (isTableHeading(line)) {
                table = true;
                continue;
            }
            const std::vector<std::string> f = listOf(line, '\t');
            double v;
            if (f.size() >= 2 && parseNumber(f[1], v)) {
                if (f[0] == "FREQUENCY (MHz)" && v > 0) s.freqGHz = v / 1.0e3;
                if (f[0] == "FREQUENCY (GHz)" && v > 0) s.freqGHz = v;
                if (f[0] == "NUMBER OF POINTS") points = v;
            }
            continue;
        }
        if (trim(line).empty()) continue;
        const std::vector<std::string> f = listOf(line, '\t');
        double x, y;
        if (f.size() < 2 || !parseNumber(f[0], x) || !parseNumber(f[1], y))
            throw ImportError(name + ", line " + std::to_string(lineNo) + ": expected the field and the averaged intensity, got '" +
                              line.substr(0, 60) + "'");
        s.field.push_back(x);
        s.intensity.push_back(y);
    }
    if (!table) throw ImportError(name + ": no table headed 'FIELD (G)<TAB>INTENSITY'");
    if (s.field.empty()) throw ImportError(name + ": the table holds no rows");
    if (points > 0 && points != static_cast<double>(s.field.size()))
        throw ImportError(name + ": NUMBER OF POINTS is " + std::to_string(static_cast<long>(points)) + ", but the table holds " +
                          std::to_string(s.field.size()) + " rows");
    return s;
}

}  // namespace pf::imp
