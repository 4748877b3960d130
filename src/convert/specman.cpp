// SpecMan files: the binary .d01 and its text description .exp.  The .d01
// holds a count of streams (uint32), a number format, then for each stream
// its number of dimensions, four dimension sizes and its total count, then
// the streams' values one after the other (column-major).  The value width
// follows from the file's size (4: float32, 8: float64).  Every axis is
// described in the .exp: [sweep] names the swept parameters ("sweep1 =
// X,200,1,delay"), [params] gives their values ("delay = 100 ns logto 90
// ms"), [program] the pulse program of a pulse experiment.  Only a field
// swept along X without microwave pulses (a cw field sweep) is read; its axis
// is "A to B" or "A step S" in a field unit.  The streams are the channels
// (Re, Im): stream 1 unless --channel says otherwise.
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "convert/common.hpp"
#include "convert/vendors.hpp"

namespace pf::imp {

using namespace detail;

namespace {

// "[section]" and "key = value" lines: section -> key -> value.
using Sections = std::map<std::string, std::map<std::string, std::string>>;

Sections parseExp(const std::string& text) {
    Sections out;
    std::string section;
    for (const std::string& raw : splitLines(text)) {
        const std::string line = trim(raw);
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            section = lower(line.substr(1, line.size() - 2));
            out[section];
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos || section.empty()) continue;
        out[section].emplace(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
    }
    return out;
}

// Gauss per unit of a field unit SpecMan writes, 0 for anything else.
double fieldUnit(const std::string& u) {
    if (u == "G") return 1.0;
    if (u == "kG") return 1.0e3;
    if (u == "mG") return 1.0e-3;
    if (u == "T") return 1.0e4;
    if (u == "mT") return 10.0;
    return 0;
}

// A number and its unit ("12.146 kG") in gauss; false when it is no field.
bool fieldValue(std::istringstream& in, double& gauss) {
    double v;
    std::string u;
    if (!(in >> v >> u)) return false;
    const double g = fieldUnit(u);
    gauss = v * g;
    return g > 0 && std::isfinite(gauss);
}

}  // namespace

Spectrum specmanFromBytes(const std::string& d01, const std::string& exp, const std::string& d01Name,
                          const std::string& expName, const ImportOptions& o) {
    refuseEmpty(exp, expName, true);
    const Sections sec = parseExp(exp);
    const auto section = [&](const char* name) -> const std::map<std::string, std::string>& {
        static const std::map<std::string, std::string> none;
        auto it = sec.find(name);
        return it == sec.end() ? none : it->second;
    };
    // The X axis: the swept parameter of the sweep marked X.
    std::string xParam;
    long nx = 0, ny = 1;
    std::string yParam;
    for (const auto& [key, value] : section("sweep")) {
        if (key.rfind("sweep", 0) != 0) continue;
        const std::vector<std::string> f = listOf(value);
        if (f.size() < 4) continue;
        double size;
        if (!parseNumber(f[1], size) || size < 1 || size > 1.0e8) continue;
        if (f[0] == "X") {
            xParam = f[3];
            nx = static_cast<long>(size);
        } else if (f[0] == "Y") {
            yParam = f[3];
            ny = static_cast<long>(size);
        }
    }
    if (xParam.empty()) throw ImportError(expName + ": [sweep] names no X axis: not a field sweep");
    const auto& params = section("params");
    const auto it = params.find(xParam);
    if (it == params.end()) throw ImportError(expName + ": [params] does not give the swept parameter '" + xParam + "'");
    const std::string expr = trim(it->second.substr(0, it->second.find(';')));
    std::istringstream in(expr);
    double start, v2;
    std::string word;
    const bool isField = fieldValue(in, start);
    const bool pulses = exp.find("mwpulse") != std::string::npos;
    if (!isField) {
        std::istringstream again(expr);
        double v;
        std::string u;
        again >> v >> u;
        const std::string other = otherAxis(u);
        throw ImportError(expName + ": " + (pulses ? "a pulse measurement" : "a measurement") + " swept in " + xParam + " (" + expr +
                          (other.empty() ? "" : ", a " + other.substr(0, other.find(' '))) + "): not a field sweep");
    }
    if (pulses) throw ImportError(expName + ": an echo-detected field sweep (a pulse program): not a cw field sweep");
    if (!(in >> word) || (word != "to" && word != "step") || !fieldValue(in, v2) || nx < 1)
        throw ImportError(expName + ": the field axis '" + expr + "' is not 'A to B' or 'A step S'");
    const auto field = [&](long i) {
        return word == "step" ? start + v2 * static_cast<double>(i)
                              : nx > 1 ? start + (v2 - start) * static_cast<double>(i) / static_cast<double>(nx - 1) : start;
    };

    // The streams.
    refuseEmpty(d01, d01Name, false);
    const auto* p = reinterpret_cast<const unsigned char*>(d01.data());
    const auto word32 = [&](std::size_t at) -> double {
        if (at + 4 > d01.size()) throw ImportError(d01Name + ": the header is cut short at byte " + std::to_string(at));
        return decodeNumber(p + at, 'I', false);
    };
    const double streams = word32(0);
    if (streams < 1 || streams > 16) throw ImportError(d01Name + ": byte 0: " + std::to_string(static_cast<long>(streams)) + " streams");
    const std::size_t ns = static_cast<std::size_t>(streams);
    std::size_t at = 8;
    std::vector<double> totals;
    for (std::size_t k = 0; k < ns; ++k) {
        const double ndims = word32(at);
        double product = 1;
        for (int d = 0; d < 4; ++d) product *= word32(at + 4 + 4 * static_cast<std::size_t>(d));
        const double total = word32(at + 20);
        if (ndims < 1 || ndims > 4 || total < 1 || total != product || total > 1.0e8)
            throw ImportError(d01Name + ": stream " + std::to_string(k + 1) + ": its dimensions do not multiply to its count");
        totals.push_back(total);
        at += 24;
    }
    double all = 0;
    for (double t : totals) all += t;
    const std::size_t rest = d01.size() - at;
    const std::size_t width = rest == static_cast<std::size_t>(all) * 4 ? 4 : rest == static_cast<std::size_t>(all) * 8 ? 8 : 0;
    if (width == 0)
        throw ImportError(d01Name + ": " + std::to_string(rest) + " bytes of data are not " + std::to_string(static_cast<long>(all)) +
                          " float32 or float64 values");
    if (o.channel < 1 || static_cast<std::size_t>(o.channel) > ns)
        throw ImportError(d01Name + ": --channel " + std::to_string(o.channel) + " is outside 1 to " + std::to_string(ns));
    const std::size_t ch = static_cast<std::size_t>(o.channel - 1);
    if (totals[ch] != static_cast<double>(nx) * static_cast<double>(ny))
        throw ImportError(d01Name + ": stream " + std::to_string(ch + 1) + " holds " + std::to_string(static_cast<long>(totals[ch])) +
                          " values, not the " + std::to_string(nx) + " x " + std::to_string(ny) + " the .exp sweeps");
    const long slice = pickSlice(ny, o.slice, yParam, expName);
    std::size_t first = at;
    for (std::size_t k = 0; k < ch; ++k) first += static_cast<std::size_t>(totals[k]) * width;
    first += static_cast<std::size_t>(slice - 1) * static_cast<std::size_t>(nx) * width;
    Spectrum s;
    s.unit = "G";
    s.format = std::string("SpecMan .d01/.exp (") + (width == 4 ? "float32" : "float64") + ")";
    for (long i = 0; i < nx; ++i) {
        s.intensity.push_back(decodeNumber(p + first + static_cast<std::size_t>(i) * width, width == 4 ? 'F' : 'D', false));
        s.field.push_back(field(i));
    }
    for (const auto& [key, value] : sec.count("src1") ? section("src1") : section("mw")) {
        if (key != "Frequency") continue;
        std::istringstream f(value);
        double ghz;
        std::string u;
        if (f >> ghz >> u) s.freqGHz = u == "GHz" ? ghz : u == "MHz" ? ghz / 1.0e3 : 0.0;
    }
    if (ns > 1) s.notes.push_back("stream " + std::to_string(ch + 1) + " of " + std::to_string(ns) + " (--channel N picks another)");
    if (ny > 1) s.notes.push_back("slice " + std::to_string(slice) + " of " + std::to_string(ny) + " along " + yParam);
    checkFinite(s, d01Name);
    return s;
}

}  // namespace pf::imp
