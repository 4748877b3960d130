// ESP/WinEPR, the parameter (.par) and data (.spc) pair: the parameter
// file's keys give the sweep (from the field keys, or the general X axis
// ones), its unit and the slices of a two-dimensional set; the data file holds
// big-endian int32 values, or little-endian float32 when the parameter file
// says "DOS Format".  The point count is checked among every key that gives one.
#include <algorithm>
#include <sstream>
#include <string>

#include "convert/common.hpp"
#include "convert/descriptor.hpp"

namespace pf::imp {

using namespace detail;

namespace detail {

Spectrum espFiles(const std::string& path, const ImportOptions& o, const Reader& read) {
    const std::string par = lower(extension(path)) == "spc" ? sibling(path, "par") : path, spc = sibling(par, "spc");
    const std::string text = read(par);
    return espFromBytes(text, read(spc), par, spc, o);
}

}  // namespace detail

Spectrum readEsp(const std::string& path, const ImportOptions& o) { return espFiles(path, o, Reader{}); }

Spectrum espFromBytes(const std::string& text, const std::string& data, const std::string& par,
                      const std::string& spc, const ImportOptions& o) {
    refuseEmpty(text, par, true);
    refuseEmpty(data, spc, false);
    const Keys k = parseDescriptor(text, false);
    bool dos = false;
    for (const std::string& line : splitLines(text)) {
        std::istringstream ls(line);
        std::string a, b;
        ls >> a >> b;
        if (a == "DOS" && b == "Format") dos = true;
    }
    // The axis: from the field keys, or the general X axis keys.
    bool found = true, general = false;
    double start = 0, width = 0;
    const bool hcf = k.count("HCF") > 0, gst = k.count("GST") > 0;
    if (hcf && k.count("HSW")) {
        width = numberKey(k, "HSW", par);
        start = numberKey(k, "HCF", par) - width / 2;
    } else if (gst && k.count("GSI")) {
        start = numberKey(k, "GST", par);
        width = numberKey(k, "GSI", par);
    } else if (gst && hcf) {  // a sweep symmetric about its centre
        start = numberKey(k, "GST", par);
        width = 2.0 * (numberKey(k, "HCF", par) - start);
    } else if (k.count("XXLB") && k.count("XXWI")) {
        general = true;
        start = numberKey(k, "XXLB", par);
        width = numberKey(k, "XXWI", par);
    } else {
        found = false;
    }
    const std::string unit = general ? keyOr(k, "XXUN", keyOr(k, "JUN", "G")) : keyOr(k, "JUN", keyOr(k, "XXUN", "G"));
    needFieldAxis(unit, keyOr(k, "JEX"), par);
    if (!found) throw ImportError(par + ": keys GST and GSI (or HCF and HSW, or XXLB and XXWI) are missing");
    const double scale = gaussPerUnit(unit, par, general ? "XXUN" : "JUN");

    // Slices of a two-dimensional set (a power or temperature series of sweeps).
    long ny = 1;
    for (const char* key : {"SSY", "REY"})
        if (k.count(key)) ny = std::max(ny, countKey(k, key, par));
    std::string along = trim(keyOr(k, "JEY"));
    const std::string alongUnit = trim(keyOr(k, "XYUN"));
    if (!alongUnit.empty()) along += (along.empty() ? "(" : " (") + alongUnit + ")";

    // Points of one sweep: RES, XPLS and SSX count them; ANZ counts them too,
    // or (as the acquisition program writes a 2D set) every point of the set.
    long n = 0;
    std::string from;
    auto differ = [&](const char* key, long v) {
        throw ImportError(par + ": keys " + from + " (" + std::to_string(n) + ") and " + key + " (" + std::to_string(v) +
                          ") give different point counts");
    };
    for (const char* key : {"RES", "XPLS", "SSX"}) {
        if (!k.count(key)) continue;
        const long v = countKey(k, key, par);
        if (n == 0) {
            n = v;
            from = key;
        } else if (v != n) {
            differ(key, v);
        }
    }
    if (k.count("ANZ")) {
        const long v = countKey(k, "ANZ", par);
        if (n == 0) {  // the only count: of the whole set when the data file holds that many
            n = ny > 1 && v % ny == 0 && data.size() == static_cast<std::size_t>(v) * 4 ? v / ny : v;
            from = "ANZ";
        } else if (v != n && v != n * ny) {
            differ("ANZ", v);
        }
    }
    if (n == 0) {
        if (data.empty() || data.size() % (4 * static_cast<std::size_t>(ny)))
            throw ImportError(spc + ": size " + std::to_string(data.size()) + " is not a whole number of 4-byte values");
        n = static_cast<long>(data.size() / 4 / static_cast<std::size_t>(ny));
    }
    const std::size_t want = static_cast<std::size_t>(n) * static_cast<std::size_t>(ny) * 4;
    if (data.size() != want)
        throw ImportError(spc + ": holds " + std::to_string(data.size()) + " bytes, but " + std::to_string(n) + " points" +
                          (ny > 1 ? " x " + std::to_string(ny) + " slices" : "") + " of 4 bytes need " + std::to_string(want));
    const long slice = pickSlice(ny, o.slice, along, par);
    Spectrum s;
    s.unit = unit;
    const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + static_cast<std::size_t>(slice - 1) * static_cast<std::size_t>(n) * 4;
    for (long i = 0; i < n; ++i) {
        s.intensity.push_back(decodeNumber(p + 4 * i, dos ? 'F' : 'I', !dos));
        s.field.push_back((n > 1 ? start + width * static_cast<double>(i) / static_cast<double>(n - 1) : start) * scale);
    }
    if (k.count("MF")) s.freqGHz = numberKey(k, "MF", par);
    s.format = dos ? "ESP/WinEPR (little-endian float32)" : "ESP/WinEPR (big-endian int32)";
    if (ny > 1) s.notes.push_back("slice " + std::to_string(slice) + " of " + std::to_string(ny) + (along.empty() ? "" : " along " + along));
    checkFinite(s, spc);
    return s;
}

}  // namespace pf::imp
