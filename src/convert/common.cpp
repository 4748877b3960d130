// The pieces every reader of the importer shares: reading a whole file and
// finding its companion, text lines and numbers, binary numbers in either byte
// order, field units, and the refusals that read the same whatever the maker
// (an axis that is not a field, a value that is not finite, a two-dimensional
// set without a slice, an empty file).
#include "convert/common.hpp"

#include <bit>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "textio/fileio.hpp"

namespace pf::imp {

namespace detail {

std::string readFile(const std::string& path) {
    std::string data;
    if (ReadFailure f = readWholeFile(path, data)) throw ImportError(path + ": " + f.step() + ": " + f.reason(), ImportError::kindOf(f.err));
    return data;
}

// Found without opening it: opening a FIFO would wait for a writer.
bool fileExists(const std::string& p) { return nameExists(p); }

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string extension(const std::string& p) {
    auto slash = p.find_last_of('/');
    auto dot = p.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    return p.substr(dot + 1);
}

std::string stem(const std::string& p) {
    auto ext = extension(p);
    return ext.empty() ? p : p.substr(0, p.size() - ext.size() - 1);
}

// The companion file with the given extension, whatever the case of its
// extension (SAMPLE.PAR with SAMPLE.SPC, run.dsc with run.DTA, x.Spc, ...).
std::string sibling(const std::string& path, const std::string& ext) {
    const std::string base = stem(path);
    std::string upper = ext;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& e : {ext, lower(ext), upper})
        if (fileExists(base + "." + e)) return base + "." + e;
    const auto slash = base.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : base.substr(0, slash + 1);
    const std::string stemName = base.substr(slash == std::string::npos ? 0 : slash + 1);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() == stemName.size() + 1 + ext.size() && name.compare(0, stemName.size(), stemName) == 0 &&
            lower(name.substr(stemName.size())) == lower("." + ext))
            return (slash == std::string::npos ? "" : dir) + name;
    }
    throw ImportError(path + ": the companion file " + base + "." + ext + " is missing", ImportError::Kind::Io);
}

// Lines of a text with CR, LF or CR LF ends.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string cur;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(cur);
            cur.clear();
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) lines.push_back(cur);
    return lines;
}

std::string trim(const std::string& s) {
    const char* ws = " \t";
    auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return "";
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

bool parseNumber(const std::string& s, double& v) {
    const std::string t = trim(s);
    if (t.empty()) return false;
    char* end = nullptr;
    errno = 0;
    v = std::strtod(t.c_str(), &end);
    return end == t.c_str() + t.size() && errno != ERANGE && std::isfinite(v);
}

// A value of type T stored in the file's byte order; the bytes are turned
// round only where that order differs from the host's.
template <class T>
T loadValue(const unsigned char* p, bool big) {
    static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
                  "mixed-endian hosts are not supported");
    const bool swap = big != (std::endian::native == std::endian::big);
    unsigned char b[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = swap ? p[sizeof(T) - 1 - i] : p[i];
    T v;
    std::memcpy(&v, b, sizeof(T));
    return v;
}

}  // namespace detail

using namespace detail;

double decodeNumber(const unsigned char* p, char fmt, bool bigEndian) {
    switch (fmt) {
        case 'C': return static_cast<std::int8_t>(p[0]);
        case 'S': return loadValue<std::int16_t>(p, bigEndian);
        case 'I': return loadValue<std::int32_t>(p, bigEndian);
        case 'F': return loadValue<float>(p, bigEndian);
        default: return loadValue<double>(p, bigEndian);
    }
}

namespace detail {

void checkFinite(const Spectrum& s, const std::string& file) {
    for (std::size_t i = 0; i < s.intensity.size(); ++i)
        if (!std::isfinite(s.intensity[i]))
            throw ImportError(file + ": value " + std::to_string(i + 1) + " is not a finite number");
}

}  // namespace detail

double gaussPerUnit(const std::string& unit, const std::string& file, const std::string& key) {
    const std::string u = trim(unit);
    if (u == "G" || u == "g" || u == "Gs" || u == "gauss") return 1.0;
    if (u == "mT" || u == "MT" || u == "mt") return 10.0;
    if (u == "T" || u == "t") return 10000.0;
    throw ImportError(file + ": key " + key + " has the unknown field unit '" + u + "'");
}

namespace detail {

// What an axis unit says when it is not a field: "time (ns)", "frequency (MHz)".
std::string otherAxis(const std::string& unit) {
    const std::string u = trim(unit);
    for (const char* t : {"s", "ms", "us", "ns", "ps"})
        if (u == t) return "time (" + u + ")";
    for (const char* f : {"Hz", "kHz", "MHz", "GHz"})
        if (u == f) return "frequency (" + u + ")";
    return "";
}

// Refuses an axis that is not a magnetic field, before its unit is converted.
void needFieldAxis(const std::string& unit, const std::string& experiment, const std::string& file) {
    const std::string other = otherAxis(unit);
    if (!other.empty()) {
        const bool endor = other.rfind("frequency", 0) == 0;
        throw ImportError(file + ": the axis is " + other + (endor ? " (ENDOR)" : "") + ": not a field-swept spectrum");
    }
    const std::string e = lower(experiment);
    for (const char* kind : {"endor", "time", "eseem", "echo", "transient", "hyscore", "eldor"})
        if (e.find(kind) != std::string::npos)
            throw ImportError(file + ": the experiment is '" + trim(experiment) + "': not a field-swept spectrum");
}

// The entries between separators, each trimmed ("CPLX,CPLX" -> two channels).
std::vector<std::string> listOf(const std::string& v, char separator) {
    std::vector<std::string> r;
    std::string cur;
    for (char c : v + separator) {
        if (c == separator) {
            r.push_back(trim(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    return r;
}

// The slice to import from ny slices: 1..ny when asked for, else a refusal
// that says what the set is.
long pickSlice(long ny, int slice, const std::string& along, const std::string& file) {
    if (ny <= 1) {
        if (slice > 1) throw ImportError(file + ": --slice " + std::to_string(slice) + " asked for, but the file holds one spectrum");
        return 1;
    }
    if (slice == 0)
        throw ImportError(file + ": a two-dimensional set of " + std::to_string(ny) + " field sweeps" +
                          (along.empty() ? "" : " along " + along) + "; --slice K (1 to " + std::to_string(ny) +
                          ") imports one of them");
    if (slice < 1 || slice > ny)
        throw ImportError(file + ": --slice " + std::to_string(slice) + " is outside 1 to " + std::to_string(ny));
    return slice;
}

// A descriptor of nothing but blanks, or a data file of no bytes, says so
// rather than naming a key that is missing or a size that does not fit.
void refuseEmpty(const std::string& contents, const std::string& file, bool text) {
    if (text ? contents.find_first_not_of(" \t\r\n") == std::string::npos : contents.empty())
        throw ImportError(file + ": the file is empty");
}

// The microwave frequency a header line of a text file gives, in GHz, or 0:
// "# mw_frequency_GHz: 9.4787", "MWFQ 9.4787e9", "frequency = 9.4787 GHz",
// "MF 9.4787".  The key is MWFQ, MF or any words naming a frequency that is
// not the modulation's; the unit is GHz, MHz or Hz as the key or the number's
// own unit says, else told by the magnitude (below 1000: GHz, below 10^6:
// MHz, else Hz).  A value that is no microwave frequency (outside 0.1 to
// 1000 GHz) is passed over.
double headerFrequency(const std::string& raw) {
    const std::string line = lower(raw);
    // The key: what precedes the first number.
    std::size_t at = line.find_first_of("0123456789");
    while (at != std::string::npos && at > 0 && (line[at - 1] == '.' || line[at - 1] == '-' || line[at - 1] == '+')) --at;
    if (at == std::string::npos) return 0;
    std::string key = line.substr(0, at);
    for (char& c : key)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = ' ';
    std::istringstream words(key);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    const bool named = (w.size() == 1 && (w[0] == "mwfq" || w[0] == "mf")) ||
                       (key.find("freq") != std::string::npos && key.find("mod") == std::string::npos);
    if (!named) return 0;
    char* end = nullptr;
    const double v = std::strtod(line.c_str() + at, &end);
    if (end == line.c_str() + at || !std::isfinite(v) || v <= 0) return 0;
    // The unit: right after the number, else in the key, else by the magnitude.
    auto unitOf = [](std::string text) {
        for (char& c : text)
            if (!std::isalpha(static_cast<unsigned char>(c))) c = ' ';
        std::istringstream in(text);
        for (std::string word; in >> word;) {
            if (word == "ghz") return 1.0;
            if (word == "mhz") return 1.0e3;
            if (word == "khz") return 1.0e6;
            if (word == "hz") return 1.0e9;
        }
        return 0.0;
    };
    std::istringstream rest{std::string(end)};
    std::string after;
    rest >> after;
    double perGHz = unitOf(after);
    if (perGHz == 0) perGHz = unitOf(key);
    if (perGHz == 0) perGHz = v < 1.0e3 ? 1.0 : v < 1.0e6 ? 1.0e3 : 1.0e9;
    const double ghz = v / perGHz;
    return ghz >= 0.1 && ghz <= 1000.0 ? ghz : 0;
}

}  // namespace detail

}  // namespace pf::imp
