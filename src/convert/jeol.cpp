// JEOL binary files (no extension).  The first bytes name the kind of file
// ("cAcqu" for a cw acquisition; "endor", "spin" and others are not read).
// Fixed little-endian blocks follow: at byte 92 the point count (int32), at
// byte 96 "complex" when two channels are stored, at byte 112 the axis offset
// and at 116 its range (float32) in the unit named at byte 120; then a
// 4096-byte icon and the parameter blocks, 9500 bytes in all.  The data are
// float32, channel 1 (the first harmonic of a cw file) then channel 2.
// Spectrometer settings are ASCII strings of a two-letter key and a value,
// each in a slot of its own: the microwave frequency "uF9414.075" with its
// unit in "UFMHz".
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "convert/common.hpp"
#include "convert/vendors.hpp"

namespace pf::imp {

using namespace detail;

namespace {

constexpr std::size_t kHeaderBytes = 9500;

// The NUL-ended text at a byte offset, at most `max` bytes long.
std::string textAt(const std::string& data, std::size_t at, std::size_t max) {
    if (at >= data.size()) return "";
    const std::size_t end = std::min(data.size(), at + max);
    std::size_t e = at;
    while (e < end && data[e] != '\0') ++e;
    return data.substr(at, e - at);
}

// The value of a setting "<key><value>" stored as its own NUL-ended string
// in the header (after a fill byte, never after a letter), or "".
std::string setting(const std::string& data, const char* key) {
    const std::string header = data.substr(0, std::min(data.size(), kHeaderBytes));
    for (std::size_t at = header.find(key); at != std::string::npos; at = header.find(key, at + 1)) {
        const unsigned char before = at == 0 ? 0 : static_cast<unsigned char>(header[at - 1]);
        if (before >= 0x20 && before < 0x7F) continue;
        const std::string v = textAt(header, at + std::strlen(key), 32);
        if (!v.empty()) return v;
    }
    return "";
}

}  // namespace

Spectrum jeolFromBytes(const std::string& data, const std::string& name, const ImportOptions& o) {
    refuseEmpty(data, name, false);
    const std::string kind = textAt(data, 0, 16);
    if (kind == "endor") throw ImportError(name + ": a JEOL ENDOR file: not a field-swept spectrum");
    if (kind != "cAcqu") throw ImportError(name + ": a JEOL file of kind '" + kind + "': only cw acquisitions (cAcqu) are read");
    if (data.size() < kHeaderBytes) throw ImportError(name + ": holds " + std::to_string(data.size()) + " bytes, less than the JEOL header's " + std::to_string(kHeaderBytes));
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    const double count = decodeNumber(p + 92, 'I', false);
    if (count < 2 || count > 1.0e7) throw ImportError(name + ": byte 92: the point count " + std::to_string(static_cast<long>(count)) + " is not valid");
    const std::size_t n = static_cast<std::size_t>(count);
    const bool complex = textAt(data, 96, 16) == "complex";
    const std::size_t channels = complex ? 2 : 1;
    const std::size_t want = kHeaderBytes + 4 * n * channels;
    if (data.size() != want)
        throw ImportError(name + ": holds " + std::to_string(data.size()) + " bytes, but " + std::to_string(n) + " points of " +
                          std::to_string(channels) + " float32 channel" + (complex ? "s" : "") + " after the header need " + std::to_string(want));
    if (o.slice > 1) throw ImportError(name + ": --slice " + std::to_string(o.slice) + " asked for, but the file holds one spectrum");
    if (o.channel < 1 || static_cast<std::size_t>(o.channel) > channels)
        throw ImportError(name + ": --channel " + std::to_string(o.channel) + " is outside 1 to " + std::to_string(channels));
    const std::string unit = trim(textAt(data, 120, 8));
    needFieldAxis(unit, "", name);
    const double scale = gaussPerUnit(unit, name, "x unit (byte 120)");
    const double offset = decodeNumber(p + 112, 'F', false), range = decodeNumber(p + 116, 'F', false);
    if (!std::isfinite(offset) || !std::isfinite(range)) throw ImportError(name + ": bytes 112 to 119: the axis offset or range is not a number");

    Spectrum s;
    s.unit = unit;
    s.format = "JEOL (cw acquisition, float32)";
    const unsigned char* d = p + kHeaderBytes + 4 * n * static_cast<std::size_t>(o.channel - 1);
    for (std::size_t i = 0; i < n; ++i) {
        s.intensity.push_back(decodeNumber(d + 4 * i, 'F', false));
        s.field.push_back((offset + range * static_cast<double>(i) / static_cast<double>(n - 1)) * scale);
    }
    double f;
    const std::string fUnit = setting(data, "UF");
    if (parseNumber(setting(data, "uF"), f) && f > 0) {
        if (fUnit == "MHz") s.freqGHz = f / 1.0e3;
        else if (fUnit == "GHz") s.freqGHz = f;
        else if (fUnit == "kHz") s.freqGHz = f / 1.0e6;
    }
    if (complex)
        s.notes.push_back(o.channel == 1 ? "channel 1 of 2, the first harmonic (--channel 2 picks the second)"
                                         : "channel 2 of 2, the second harmonic");
    checkFinite(s, name);
    return s;
}

}  // namespace pf::imp
