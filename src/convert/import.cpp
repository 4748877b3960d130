#include "convert/import.hpp"

#include "convert/common.hpp"
#include "convert/vendors.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>

#include "model/readpar.hpp"
#include "textio/errors.hpp"
#include "textio/fileio.hpp"
#include "textio/outfile.hpp"

namespace pf::imp {

namespace detail {

std::string readFile(const std::string& path) {
    std::string data;
    if (ReadFailure f = readWholeFile(path, data)) throw ImportError(path + ": " + f.step() + ": " + f.reason(), ImportError::kindOf(f.err));
    return data;
}

// Found without opening it: opening a FIFO would wait for a writer.
bool fileExists(const std::string& p) { return nameExists(p); }

// Reads a file, or hands back the contents of the one file read already (a
// FIFO cannot be read twice).
struct Reader {
    const std::string* path = nullptr;
    const std::string* contents = nullptr;
    std::string operator()(const std::string& name) const { return path && name == *path ? *contents : readFile(name); }
};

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

// Descriptor "KEY value" lines, comments and section marks.
using Keys = std::map<std::string, std::string>;

Keys parseDescriptor(const std::string& text, bool bes3t) {
    Keys k;
    for (const std::string& raw : splitLines(text)) {
        std::string line = trim(raw);
        if (line.empty()) continue;
        if (bes3t) {
            if (line[0] == '*') continue;
            if (line[0] == '#') {
                if (line.rfind("#MHL", 0) == 0) break;
                continue;
            }
        }
        std::size_t sp = line.find_first_of(" \t");
        std::string key = line.substr(0, sp);
        std::string value = sp == std::string::npos ? "" : trim(line.substr(sp));
        if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
        if (!k.count(key)) k[key] = value;
    }
    return k;
}

const std::string& need(const Keys& k, const std::string& key, const std::string& file) {
    auto it = k.find(key);
    if (it == k.end()) throw ImportError(file + ": key " + key + " is missing");
    return it->second;
}

double numberKey(const Keys& k, const std::string& key, const std::string& file) {
    double v;
    if (!parseNumber(need(k, key, file), v)) throw ImportError(file + ": key " + key + " is not a number: '" + k.at(key) + "'");
    return v;
}

long countKey(const Keys& k, const std::string& key, const std::string& file) {
    double v = numberKey(k, key, file);
    if (v != std::floor(v) || v < 1 || v > 1.0e8) throw ImportError(file + ": key " + key + " is not a valid point count: '" + k.at(key) + "'");
    return static_cast<long>(v);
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

int formatBytes(const std::string& f, const std::string& file, const std::string& key) {
    if (f == "C") return 1;
    if (f == "S") return 2;
    if (f == "I" || f == "F") return 4;
    if (f == "D") return 8;
    throw ImportError(file + ": key " + key + " has the unknown number format '" + f + "'");
}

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

std::string keyOr(const Keys& k, const std::string& key, const std::string& fallback = "") {
    auto it = k.find(key);
    return it == k.end() ? fallback : it->second;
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

namespace {

Spectrum bes3tFiles(const std::string& path, const ImportOptions& o, const Reader& read) {
    // The descriptor is the file named, unless that is the data file.
    const std::string dsc = lower(extension(path)) == "dta" ? sibling(path, "DSC") : path, dta = sibling(dsc, "DTA");
    const std::string descriptor = read(dsc);
    return bes3tFromBytes(descriptor, read(dta), dsc, dta, o);
}

Spectrum espFiles(const std::string& path, const ImportOptions& o, const Reader& read) {
    const std::string par = lower(extension(path)) == "spc" ? sibling(path, "par") : path, spc = sibling(par, "spc");
    const std::string text = read(par);
    return espFromBytes(text, read(spc), par, spc, o);
}

}  // namespace

Spectrum readBes3t(const std::string& path, const ImportOptions& o) { return bes3tFiles(path, o, Reader{}); }

Spectrum readEsp(const std::string& path, const ImportOptions& o) { return espFiles(path, o, Reader{}); }

Spectrum bes3tFromBytes(const std::string& descriptor, const std::string& data, const std::string& dsc,
                        const std::string& dta, const ImportOptions& o) {
    refuseEmpty(descriptor, dsc, true);
    refuseEmpty(data, dta, false);
    const Keys k = parseDescriptor(descriptor, true);
    const std::string bseq = keyOr(k, "BSEQ", "BIG");
    if (bseq != "BIG" && bseq != "LIT") throw ImportError(dsc + ": key BSEQ must be BIG or LIT, not '" + bseq + "'");
    const bool big = bseq == "BIG";
    // One entry per channel; a complex channel holds a real and an imaginary value per point.
    const std::vector<std::string> kinds = listOf(keyOr(k, "IKKF", "REAL"));
    const std::size_t nch = kinds.size();
    std::vector<std::string> rfmt = listOf(need(k, "IRFMT", dsc));
    std::vector<std::string> ifmt = listOf(keyOr(k, "IIFMT", need(k, "IRFMT", dsc)));
    if (rfmt.size() == 1) rfmt.assign(nch, rfmt[0]);
    if (ifmt.size() == 1) ifmt.assign(nch, ifmt[0]);
    if (rfmt.size() != nch || ifmt.size() != nch)
        throw ImportError(dsc + ": keys IKKF, IRFMT and IIFMT list different numbers of channels");
    std::size_t per = 0, offset = 0;
    if (o.channel < 1 || static_cast<std::size_t>(o.channel) > nch)
        throw ImportError(dsc + ": --channel " + std::to_string(o.channel) + " is outside 1 to " + std::to_string(nch));
    for (std::size_t c = 0; c < nch; ++c) {
        if (kinds[c] != "REAL" && kinds[c] != "CPLX")
            throw ImportError(dsc + ": key IKKF must be REAL or CPLX, not '" + kinds[c] + "'");
        if (c + 1 == static_cast<std::size_t>(o.channel)) offset = per;
        per += static_cast<std::size_t>(formatBytes(rfmt[c], dsc, "IRFMT"));
        if (kinds[c] == "CPLX") per += static_cast<std::size_t>(formatBytes(ifmt[c], dsc, "IIFMT"));
    }
    const std::size_t ch = static_cast<std::size_t>(o.channel - 1);
    const bool cplx = kinds[ch] == "CPLX";
    const std::string& rf = rfmt[ch];
    const std::string unit = keyOr(k, "XUNI", "G");
    needFieldAxis(unit, keyOr(k, "XNAM"), dsc);
    if (k.count("ZPTS") && trim(k.at("ZPTS")) != "1") throw ImportError(dsc + ": key ZPTS is " + k.at("ZPTS") + ": three-dimensional data is not supported");
    const long ny = k.count("YPTS") ? countKey(k, "YPTS", dsc) : 1;
    std::string along = trim(keyOr(k, "YNAM"));
    if (!trim(keyOr(k, "YUNI")).empty()) along += (along.empty() ? "" : " ") + ("(" + trim(keyOr(k, "YUNI")) + ")");
    const long slice = pickSlice(ny, o.slice, along, dsc);
    const long n = countKey(k, "XPTS", dsc);
    const std::string xtyp = need(k, "XTYP", dsc);
    if (xtyp != "IDX") throw ImportError(dsc + ": key XTYP is '" + xtyp + "'; only IDX (an evenly spaced axis) is supported");
    const double xmin = numberKey(k, "XMIN", dsc), xwid = numberKey(k, "XWID", dsc);
    const double scale = gaussPerUnit(unit, dsc, "XUNI");

    const std::size_t want = static_cast<std::size_t>(n) * static_cast<std::size_t>(ny) * per;
    if (data.size() != want)
        throw ImportError(dta + ": holds " + std::to_string(data.size()) + " bytes, but XPTS " + std::to_string(n) +
                          (ny > 1 ? " x YPTS " + std::to_string(ny) : "") + " of " + (nch > 1 ? std::to_string(nch) + " channels of " : "") +
                          (cplx && nch == 1 ? "complex " : "") + keyOr(k, "IRFMT") + " values need " + std::to_string(want));
    Spectrum s;
    s.unit = unit;
    // Points of a slice follow each other; each point holds every channel in turn.
    const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + static_cast<std::size_t>(slice - 1) * static_cast<std::size_t>(n) * per + offset;
    for (long i = 0; i < n; ++i) {
        s.intensity.push_back(decodeNumber(p + static_cast<std::size_t>(i) * per, rf[0], big));
        s.field.push_back((n > 1 ? xmin + xwid * static_cast<double>(i) / static_cast<double>(n - 1) : xmin) * scale);
    }
    if (k.count("MWFQ")) s.freqGHz = numberKey(k, "MWFQ", dsc) / 1.0e9;
    s.format = std::string("BES3T (") + (big ? "big" : "little") + "-endian " + rf + (cplx ? ", complex: real part" : "") + ")";
    if (nch > 1) s.notes.push_back("channel " + std::to_string(o.channel) + " of " + std::to_string(nch) + (cplx ? ", real part" : "") + " (--channel N picks another)");
    if (ny > 1) s.notes.push_back("slice " + std::to_string(slice) + " of " + std::to_string(ny) + (along.empty() ? "" : " along " + along));
    checkFinite(s, dta);
    return s;
}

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
    if (!trim(keyOr(k, "XYUN")).empty()) along += (along.empty() ? "" : " ") + ("(" + trim(keyOr(k, "XYUN")) + ")");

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

namespace {

// The field unit a column heading names: "/ mT", "/mT", "[mT]" or "(mT)" (G,
// Gs, gauss, mT or T); empty when it names none.  The first such unit wins,
// since the field column usually comes first.
std::string headingUnit(const std::string& line) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char open = line[i];
        if (open != '/' && open != '[' && open != '(') continue;
        std::size_t b = line.find_first_not_of(" \t", i + 1);
        if (b == std::string::npos) break;
        std::size_t e = line.find_first_of(" \t,;/)]", b);
        const std::string u = line.substr(b, e == std::string::npos ? std::string::npos : e - b);
        if (open == '[' && (e == std::string::npos || line[e] != ']')) continue;
        if (open == '(' && (e == std::string::npos || line[e] != ')')) continue;
        if (u == "G" || u == "Gs" || u == "gauss" || u == "Gauss" || u == "mT" || u == "T") return u;
    }
    return "";
}

// Text columns from contents already read.
Spectrum textColumns(const std::string& path, const std::string& contents, int xcol, int ycol, const std::string& unit) {
    if (xcol < 1 || ycol < 1) throw ImportError(path + ": column numbers start at 1");
    Spectrum s;
    s.format = "text columns";
    int lineNo = 0;
    std::string heading;  // the last line before the first row of numbers
    for (const std::string& line : splitLines(contents)) {
        ++lineNo;
        std::vector<std::string> fields;
        std::string cur;
        for (char c : line + " ") {
            if (c == ' ' || c == '\t' || c == ',' || c == ';') {
                if (!cur.empty()) fields.push_back(cur);
                cur.clear();
            } else {
                cur += c;
            }
        }
        std::vector<double> v(fields.size());
        bool numeric = fields.size() >= 2;
        for (std::size_t i = 0; numeric && i < fields.size(); ++i) numeric = parseNumber(fields[i], v[i]);
        if (!numeric) {
            if (!s.field.empty() && !fields.empty() && fields[0][0] != '#' && fields[0][0] != '%')
                throw ImportError(path + ", line " + std::to_string(lineNo) + ": not a row of numbers: '" + line.substr(0, 60) + "'");
            ++s.skippedLines;
            if (s.field.empty() && !fields.empty()) heading = line;
            if (s.freqGHz == 0) s.freqGHz = headerFrequency(line);
            continue;
        }
        if (static_cast<int>(v.size()) < std::max(xcol, ycol))
            throw ImportError(path + ", line " + std::to_string(lineNo) + ": has " + std::to_string(v.size()) +
                              " columns, column " + std::to_string(std::max(xcol, ycol)) + " is wanted");
        s.field.push_back(v[xcol - 1]);
        s.intensity.push_back(v[ycol - 1]);
    }
    if (s.field.empty()) throw ImportError(path + (lineNo == 0 ? ": the file is empty" : ": no rows of numbers"));
    s.unit = !unit.empty() ? unit : !headingUnit(heading).empty() ? headingUnit(heading) : "G";
    const double scale = gaussPerUnit(s.unit, path, "unit");
    for (double& h : s.field) h *= scale;
    return s;
}

const char* const kEspKeys[] = {"DOS", "JSS", "JON", "JRE", "JDA", "JTM", "JUN", "JEX", "JEY", "HCF", "HSW", "GST",
                                "GSI", "RES", "ANZ", "MF",  "MP",  "RCT", "RTC", "RMA", "RRG", "XXLB", "XXWI", "XXUN",
                                "XYLB", "XYWI", "XYUN", "SSX", "SSY", "REY", "XPLS", "TE", "JNS", "JCO", "RCAG"};

// An ESP parameter file by its contents: lines of its keys, hardly any rows of numbers.
bool looksLikeEspParameters(const std::string& text) {
    int keys = 0, rows = 0, lines = 0;
    for (const std::string& line : splitLines(text.substr(0, 8192))) {
        if (++lines > 80) break;
        std::istringstream ls(line);
        std::string first;
        if (!(ls >> first)) continue;
        double v;
        if (parseNumber(first, v)) ++rows;
        for (const char* key : kEspKeys)
            if (first == key) ++keys;
    }
    return keys >= 2 && rows < keys;
}

bool looksLikeBes3tDescriptor(const std::string& text) {
    const auto b = text.find_first_not_of(" \t\r\n");
    return b != std::string::npos && text.compare(b, 5, "#DESC") == 0;
}

// Bytes that no text file holds: NUL, or many control characters.
bool looksBinary(const std::string& text) {
    const std::size_t n = std::min<std::size_t>(text.size(), 8192);
    std::size_t odd = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0) return true;
        if (c < 0x09 || (c > 0x0D && c < 0x20) || c == 0x7F) ++odd;
    }
    return n > 0 && odd * 20 > n;
}

}  // namespace

Spectrum readText(const std::string& path, int xcol, int ycol, const std::string& unit) {
    return textColumns(path, readFile(path), xcol, ycol, unit);
}

Spectrum textFromBytes(const std::string& text, const std::string& name, int xcol, int ycol, const std::string& unit) {
    return textColumns(name, text, xcol, ycol, unit);
}

Spectrum readAny(const std::string& path, int xcol, int ycol, const std::string& unit) {
    ImportOptions o;
    o.xcol = xcol;
    o.ycol = ycol;
    o.unit = unit;
    return readAny(path, o);
}

namespace {

// The file of a maker other than the BES3T and ESP ones, by its format.
Spectrum vendorFile(Vendor v, const std::string& path, const std::string& contents, const ImportOptions& o, const Reader& read) {
    switch (v) {
        case Vendor::AdaniJson: return adaniJsonFromBytes(contents, path, o);
        case Vendor::AdaniText: return adaniTextFromBytes(contents, path, o);
        case Vendor::Ciqtek: return ciqtekFromBytes(contents, path, o);
        case Vendor::Jeol: return jeolFromBytes(contents, path, o);
        case Vendor::MagnettechSpe: return magnettechSpeFromBytes(contents, path, o);
        case Vendor::MagnettechXml: return magnettechXmlFromBytes(contents, path, o);
        case Vendor::ActiveSpectrum: return activeSpectrumFromBytes(contents, path, o);
        case Vendor::SpecmanD01: {
            const std::string exp = sibling(path, "exp");
            return specmanFromBytes(contents, read(exp), path, exp, o);
        }
        case Vendor::SpecmanExp: {
            const std::string d01 = sibling(path, "d01");
            return specmanFromBytes(read(d01), contents, d01, path, o);
        }
        case Vendor::EthD00:
            throw ImportError(path + ": an ETH/Weizmann .d00 file: its field axis is only in its .exp, whose layout is not read here");
        case Vendor::None: break;
    }
    throw ImportError(path + ": not a format that is read here");
}

}  // namespace

Spectrum readAny(const std::string& path, const ImportOptions& o) {
    // By contents first: a descriptor or parameter file is text of its own
    // kind, and the other makers' files are known by what they hold.
    const std::string contents = readFile(path);
    const Reader again{&path, &contents};
    const std::string e = lower(extension(path));
    const bool bes3tText = looksLikeBes3tDescriptor(contents), espText = !bes3tText && looksLikeEspParameters(contents);
    const Vendor vendor = bes3tText || espText ? Vendor::None : detectVendor(contents, path);
    const bool bes3t = bes3tText || (vendor == Vendor::None && (e == "dsc" || e == "dta"));
    const bool esp = !bes3t && (espText || (vendor == Vendor::None && (e == "spc" || e == "par")));
    if ((bes3t || esp || vendor != Vendor::None) && !o.unit.empty())
        throw ImportError(path + ": --unit is for text files; this file names its own unit");
    if (bes3t) return bes3tFiles(path, o, again);
    if (esp) return espFiles(path, o, again);
    if (vendor != Vendor::None) return vendorFile(vendor, path, contents, o, again);
    if (looksBinary(contents))
        throw ImportError(path + ": a binary file of no format that is read here (BES3T .DSC/.DTA, ESP .par/.spc, JEOL, "
                                 "Magnettech .spe and SpecMan .d01 are)");
    if (o.slice > 0 || o.channel != 1) throw ImportError(path + ": --slice and --channel apply to spectrometer files, not to text columns");
    return textColumns(path, contents, o.xcol, o.ycol, o.unit);
}

void normaliseAxis(Spectrum& s, const std::string& file) {
    const std::size_t n = s.field.size();
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(s.field[i])) throw ImportError(file + ": field value " + std::to_string(i + 1) + " is not a finite number");
    if (n >= 2 && s.field[1] < s.field[0]) {
        std::reverse(s.field.begin(), s.field.end());
        std::reverse(s.intensity.begin(), s.intensity.end());
    }
    for (std::size_t i = 1; i < n; ++i)
        if (!(s.field[i] > s.field[i - 1]))
            throw ImportError(file + ": the field axis is not monotonic at point " + std::to_string(i + 1));
}

Grid gridFromParfile(const std::string& parfile, Warnings* warnings) {
    Model m;
    const std::string problem = nameProblem(parfile, "--grid parameter file name");
    if (!problem.empty()) throw ImportError(problem);
    m.PARFILE = blankName(parfile);
    try {
        READPAR(m, warnings);
    } catch (const TextError& e) {
        throw ImportError(e.what());
    }
    return gridOf(m);
}

Grid gridOf(const Model& m) {
    Grid g;
    g.n = m.NPTS;
    const FieldAxis axis = fieldAxis(m.HCENT, m.HSWEEP, m.NPTS);  // the simulation's own
    g.start = axis.start;
    g.step = axis.step;
    g.freqGHz = m.FREQ;
    return g;
}

std::vector<double> gridPoints(const Grid& g) {
    std::vector<double> h;
    for (int i = 0; i < g.n; ++i) h.push_back(static_cast<float>(g.start + i * g.step));
    return h;
}

void writeTwoColumn(const std::string& path, const std::vector<double>& field, const std::vector<double>& y) {
    try {
        OutFile out(path);
        char rec[80];
        for (std::size_t i = 0; i < field.size(); ++i) {
            std::snprintf(rec, sizeof rec, "%.4f %.9g", field[i], y[i]);
            out.record(rec);
        }
        out.commit();
    } catch (const TextError& e) {
        throw ImportError(e.what());
    }
}

}  // namespace pf::imp
