// Magnettech MS5000 XML files.  The spectrometer records a field sweep as
// time series: curves of Base64 little-endian float64 values, the value k at
// time XOffset + k XSlope.  The field axis is the measured field, the curve
// BField, interpolated linearly at the times of the absorption samples
// (MW_Absorption) and kept within the sweep limits Bfrom to Bto: a measured,
// uneven axis, which resampling averages onto a grid.  Recordings at a held
// field (kinetic recipes) and sweeps of the microwave frequency are refused;
// several measurements in one file are the slices of a series.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "convert/common.hpp"
#include "convert/vendors.hpp"

namespace pf::imp {

using namespace detail;

namespace {

// The value of attribute `key` in the opening tag `tag`, "" when absent.
std::string attribute(const std::string& tag, const std::string& key) {
    // The key is searched after a space and then after a tab, so that 'XOffset' does not match the
    // end of a longer attribute name. probe and alt have the same length, so adding probe.size()
    // lands on the value in either case. Only double-quoted values are read.
    const std::string probe = " " + key + "=\"";
    std::size_t at = tag.find(probe);
    if (at == std::string::npos) {
        const std::string alt = "\t" + key + "=\"";
        at = tag.find(alt);
        if (at == std::string::npos) return "";
    }
    at += probe.size();
    const std::size_t end = tag.find('"', at);
    return end == std::string::npos ? "" : tag.substr(at, end - at);
}

// The opening tags <name ...> of a text, with the text each element holds
// (empty for <name ... />).
struct Element {
    // tag runs from '<' to the first '>' and includes both; body is the raw text up to the closing
    // tag, untrimmed.
    std::string tag, body;
};
// Scans [from, to) for '<name' and requires a blank, '>' or '/' after the name, so '<Curve' does
// not match '<CurveSet'. The search continues from the byte after each match, so elements inside
// an earlier element's body are listed as well. A body ends at the first '</name>' after its
// opening tag, or at the limit when there is none.
std::vector<Element> elements(const std::string& text, const std::string& name, std::size_t from = 0,
                              std::size_t to = std::string::npos) {
    std::vector<Element> out;
    const std::string open = "<" + name;
    const std::size_t limit = std::min(to, text.size());
    for (std::size_t at = text.find(open, from); at != std::string::npos && at < limit; at = text.find(open, at + 1)) {
        const char next = at + open.size() < text.size() ? text[at + open.size()] : '\0';
        if (next != ' ' && next != '>' && next != '/' && next != '\t' && next != '\r' && next != '\n') continue;
        const std::size_t close = text.find('>', at);
        if (close == std::string::npos) break;
        Element e{text.substr(at, close + 1 - at), ""};
        // A tag ending in '/>' has no body.
        if (text[close - 1] != '/') {
            const std::size_t end = text.find("</" + name + ">", close);
            e.body = text.substr(close + 1, (end == std::string::npos ? limit : end) - close - 1);
        }
        out.push_back(std::move(e));
    }
    return out;
}

// Base64 as the files write it: groups of four characters, padded groups
// within the stream as well as at its end, blanks anywhere.
bool base64(const std::string& in, std::string& out) {
    // Decodes four symbols at a time into up to three bytes, with '=' stored as -1. A group is
    // finished at every fourth symbol, so padding in the middle of the stream is accepted.
    // Example: 'TWE=' gives 19, 22, 4, -1, which decodes to 'M' then 'a'. Returns false on any
    // other character, on '=' in either of a group's first two places, or on a partial group left
    // at the end.
    int group[4];
    int n = 0;
    for (char c : in) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else if (c == '=') v = -1;
        else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        else return false;
        if (v < 0 && n < 2) return false;
        group[n++] = v;
        if (n < 4) continue;
        n = 0;
        // Data after padding, as in 'xx=A', is refused; 'xx==' yields one byte and 'xxx=' yields
        // two.
        if (group[1] < 0 || (group[2] < 0 && group[3] >= 0)) return false;
        out += static_cast<char>((group[0] << 2) | (group[1] >> 4));
        if (group[2] >= 0) out += static_cast<char>(((group[1] & 15) << 4) | (group[2] >> 2));
        if (group[3] >= 0 && group[2] >= 0) out += static_cast<char>(((group[2] & 3) << 6) | group[3]);
    }
    return n == 0;
}

// One time series: sample k is y[k] at time offset + k·slope. unit is the YUnit attribute as
// written, and may be empty.
struct Curve {
    double offset = 0, slope = 0;
    std::string unit;
    std::vector<double> y;
};

Curve curve(const Element& e, const std::string& file) {
    const std::string what = "curve " + attribute(e.tag, "Name");
    Curve c;
    if (!parseNumber(attribute(e.tag, "XOffset"), c.offset) || !parseNumber(attribute(e.tag, "XSlope"), c.slope))
        throw ImportError(file + ": " + what + ": XOffset or XSlope is not a number");
    if (attribute(e.tag, "Compression") != "Base64")
        throw ImportError(file + ": " + what + ": Compression '" + attribute(e.tag, "Compression") + "', only Base64 is read");
    c.unit = attribute(e.tag, "YUnit");
    std::string bytes;
    // Each value is a little-endian float64, so the decoded length must be a multiple of 8.
    if (!base64(e.body, bytes) || bytes.size() % 8)
        throw ImportError(file + ": " + what + ": not Base64 of 8-byte numbers");
    for (std::size_t i = 0; i < bytes.size(); i += 8)
        c.y.push_back(decodeNumber(reinterpret_cast<const unsigned char*>(bytes.data()) + i, 'D', false));
    return c;
}

// The text of <Param Name="key">, "" when absent.
std::string param(const std::string& text, const std::string& key) {
    // The first Param of that Name found in the given text, with its body trimmed.
    for (const Element& e : elements(text, "Param"))
        if (attribute(e.tag, "Name") == key) return trim(e.body);
    return "";
}

}  // namespace

// Picks one Measurement, refuses anything that is not a field sweep, then pairs each absorption
// sample with the BField curve interpolated at that sample's time. Only samples within the BField
// recording and the Bfrom–Bto limits are kept, in time order, converted to gauss.
Spectrum magnettechXmlFromBytes(const std::string& text, const std::string& name, const ImportOptions& o) {
    refuseEmpty(text, name, true);
    const std::vector<Element> measurements = elements(text, "Measurement");
    if (measurements.empty()) throw ImportError(name + ": no <Measurement> element");
    // The slice returned is 1-based, hence the slice - 1 below.
    const long slice = pickSlice(static_cast<long>(measurements.size()), o.slice, "", name);
    if (o.channel != 1) throw ImportError(name + ": --channel " + std::to_string(o.channel) + ": only the absorption (channel 1) is read");
    const Element& m = measurements[static_cast<std::size_t>(slice - 1)];
    const std::string kinetic = param(m.body, "KineticMode");
    // A missing KineticMode is taken as a field sweep.
    if (!kinetic.empty() && kinetic != "FieldSweep")
        throw ImportError(name + ": a time trace (KineticMode " + kinetic + "): not a field sweep");
    // Compared in lower case, so 'True' also counts.
    if (lower(param(m.body, "BHoldEnabled")) == "true")
        throw ImportError(name + ": a time trace at a held field (BHoldEnabled): not a field sweep");
    const std::string xsource = attribute(m.tag, "XDatasource");
    if (xsource != "BField") {
        const std::string x = lower(xsource);
        throw ImportError(name + ": the x axis is " + (xsource.empty() ? "not named" : "'" + xsource + "'") +
                          (x.find("freq") != std::string::npos ? " (a microwave-frequency sweep)" : "") + ": not a field sweep");
    }
    Curve field, absorption;
    bool haveField = false, haveAbsorption = false;
    for (const Element& e : elements(m.body, "Curve")) {
        const std::string type = attribute(e.tag, "YType");
        if (type == "BField" && !haveField) {
            field = curve(e, name);
            haveField = true;
        } else if (type == "MW_Absorption" && !haveAbsorption) {
            absorption = curve(e, name);
            haveAbsorption = true;
        }
    }
    if (!haveField || !haveAbsorption) throw ImportError(name + ": the curves BField and MW_Absorption are not both there");
    if (field.y.size() < 2 || !(field.slope > 0)) throw ImportError(name + ": the BField curve holds fewer than 2 points or no time step");
    if (!(absorption.slope > 0)) throw ImportError(name + ": the MW_Absorption curve has no time step");
    // A BField curve with no YUnit is read as mT.
    const std::string unit = field.unit.empty() ? "mT" : field.unit;
    const double scale = gaussPerUnit(unit, name, "YUnit of BField");
    double from, to;
    if (!parseNumber(param(m.body, "Bfrom"), from) || !parseNumber(param(m.body, "Bto"), to))
        throw ImportError(name + ": the sweep limits Bfrom and Bto are missing or not numbers");
    // Ordering the limits lets a sweep with Bfrom above Bto keep its samples.
    const double lo = std::min(from, to), hi = std::max(from, to);

    Spectrum s;
    s.unit = unit;
    s.format = "Magnettech MS5000 XML (absorption on the measured field)";
    // Example: offset 0, slope 0.5 and y = {3000, 3001, 3002} give tEnd = 1. A sample at t = 0.75
    // has u = 1.5, j = 1 and b = 3001.5. At t = 1, u = 2 and j is clamped to 1, so b = 3002
    // without reading past the end.
    const double tEnd = field.offset + field.slope * static_cast<double>(field.y.size() - 1);
    for (std::size_t k = 0; k < absorption.y.size(); ++k) {
        const double t = absorption.offset + absorption.slope * static_cast<double>(k);
        // Samples outside the BField recording are dropped rather than extrapolated; the negated
        // test also drops a NaN time.
        if (!(t >= field.offset && t <= tEnd)) continue;
        const double u = (t - field.offset) / field.slope;
        const std::size_t j = std::min(static_cast<std::size_t>(u), field.y.size() - 2);
        const double b = field.y[j] + (u - static_cast<double>(j)) * (field.y[j + 1] - field.y[j]);
        // The limits are compared in the file's unit, before scaling to gauss.
        if (!(b >= lo && b <= hi)) continue;
        s.field.push_back(b * scale);
        s.intensity.push_back(absorption.y[k]);
    }
    if (s.field.size() < 2) throw ImportError(name + ": fewer than 2 absorption samples lie within the sweep limits");
    double f;
    // MwFreq is taken as GHz with no unit conversion.
    if (parseNumber(attribute(m.tag, "MwFreq"), f) && f > 0) s.freqGHz = f;
    s.notes.push_back("the absorption (MW_Absorption) on the field measured during the sweep, " + std::to_string(s.field.size()) +
                      " samples within Bfrom to Bto");
    // This note is added only when the file holds more than one measurement.
    if (measurements.size() > 1) s.notes.push_back("slice " + std::to_string(slice) + " of " + std::to_string(measurements.size()));
    checkFinite(s, name);
    return s;
}

}  // namespace pf::imp
