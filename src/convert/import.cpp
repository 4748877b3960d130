#include "convert/import.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "model/readpar.hpp"
#include "textio/errors.hpp"
#include "textio/fileio.hpp"
#include "textio/outfile.hpp"

namespace pf::imp {

namespace {

std::string readFile(const std::string& path) {
    std::string data;
    if (ReadFailure f = readWholeFile(path, data)) throw ImportError(path + ": " + f.step() + ": " + f.reason());
    return data;
}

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

// The sibling with one of the given extensions (as written, upper or lower case).
std::string sibling(const std::string& path, const std::string& ext) {
    const std::string base = stem(path);
    for (const std::string& e : {ext, lower(ext), [&] { std::string u = ext; for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c))); return u; }()})
        if (fileExists(base + "." + e)) return base + "." + e;
    throw ImportError(path + ": the companion file " + base + "." + ext + " is missing");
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

}  // namespace

double decodeNumber(const unsigned char* p, char fmt, bool bigEndian) {
    switch (fmt) {
        case 'C': return static_cast<std::int8_t>(p[0]);
        case 'S': return loadValue<std::int16_t>(p, bigEndian);
        case 'I': return loadValue<std::int32_t>(p, bigEndian);
        case 'F': return loadValue<float>(p, bigEndian);
        default: return loadValue<double>(p, bigEndian);
    }
}

namespace {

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

}  // namespace

double gaussPerUnit(const std::string& unit, const std::string& file, const std::string& key) {
    const std::string u = trim(unit);
    if (u == "G" || u == "g" || u == "Gs" || u == "gauss") return 1.0;
    if (u == "mT" || u == "MT" || u == "mt") return 10.0;
    if (u == "T" || u == "t") return 10000.0;
    throw ImportError(file + ": key " + key + " has the unknown field unit '" + u + "'");
}

Spectrum readBes3t(const std::string& path) {
    const std::string dsc = sibling(path, "DSC"), dta = sibling(path, "DTA");
    const std::string descriptor = readFile(dsc);
    return bes3tFromBytes(descriptor, readFile(dta), dsc, dta);
}

Spectrum bes3tFromBytes(const std::string& descriptor, const std::string& data, const std::string& dsc, const std::string& dta) {
    const Keys k = parseDescriptor(descriptor, true);
    const std::string bseq = k.count("BSEQ") ? k.at("BSEQ") : "BIG";
    if (bseq != "BIG" && bseq != "LIT") throw ImportError(dsc + ": key BSEQ must be BIG or LIT, not '" + bseq + "'");
    const bool big = bseq == "BIG";
    const std::string ikkf = k.count("IKKF") ? k.at("IKKF") : "REAL";
    if (ikkf != "REAL" && ikkf != "CPLX") throw ImportError(dsc + ": key IKKF must be REAL or CPLX, not '" + ikkf + "'");
    const bool cplx = ikkf == "CPLX";
    const std::string rf = need(k, "IRFMT", dsc);
    const int rbytes = formatBytes(rf, dsc, "IRFMT");
    const std::string ifmt = cplx ? (k.count("IIFMT") ? k.at("IIFMT") : rf) : rf;
    const int ibytes = cplx ? formatBytes(ifmt, dsc, "IIFMT") : 0;
    if (k.count("YPTS") && trim(k.at("YPTS")) != "1") throw ImportError(dsc + ": key YPTS is " + k.at("YPTS") + ": two-dimensional data is not supported");
    if (k.count("ZPTS") && trim(k.at("ZPTS")) != "1") throw ImportError(dsc + ": key ZPTS is " + k.at("ZPTS") + ": three-dimensional data is not supported");
    const long n = countKey(k, "XPTS", dsc);
    const std::string xtyp = need(k, "XTYP", dsc);
    if (xtyp != "IDX") throw ImportError(dsc + ": key XTYP is '" + xtyp + "'; only IDX (an evenly spaced axis) is supported");
    const double xmin = numberKey(k, "XMIN", dsc), xwid = numberKey(k, "XWID", dsc);
    const std::string unit = k.count("XUNI") ? k.at("XUNI") : "G";
    const double scale = gaussPerUnit(unit, dsc, "XUNI");

    const std::size_t per = static_cast<std::size_t>(rbytes + ibytes);
    const std::size_t want = static_cast<std::size_t>(n) * per;
    if (data.size() != want)
        throw ImportError(dta + ": holds " + std::to_string(data.size()) + " bytes, but XPTS " + std::to_string(n) + " of " +
                          (cplx ? "complex " : "") + rf + " values need " + std::to_string(want));
    Spectrum s;
    s.unit = unit;
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    for (long i = 0; i < n; ++i) {
        s.intensity.push_back(decodeNumber(p + i * per, rf[0], big));
        s.field.push_back((n > 1 ? xmin + xwid * static_cast<double>(i) / static_cast<double>(n - 1) : xmin) * scale);
    }
    if (k.count("MWFQ")) s.freqGHz = numberKey(k, "MWFQ", dsc) / 1.0e9;
    s.format = std::string("BES3T (") + (big ? "big" : "little") + "-endian " + rf + (cplx ? ", complex: real part" : "") + ")";
    checkFinite(s, dta);
    return s;
}

Spectrum readEsp(const std::string& path) {
    const std::string par = sibling(path, "par"), spc = sibling(path, "spc");
    const std::string text = readFile(par);
    return espFromBytes(text, readFile(spc), par, spc);
}

Spectrum espFromBytes(const std::string& text, const std::string& data, const std::string& par, const std::string& spc) {
    const Keys k = parseDescriptor(text, false);
    bool dos = false;
    for (const std::string& line : splitLines(text)) {
        std::istringstream ls(line);
        std::string a, b;
        ls >> a >> b;
        if (a == "DOS" && b == "Format") dos = true;
    }
    long n;
    if (k.count("RES")) n = countKey(k, "RES", par);
    else if (k.count("ANZ")) n = countKey(k, "ANZ", par);
    else {
        if (data.empty() || data.size() % 4) throw ImportError(spc + ": size " + std::to_string(data.size()) + " is not a whole number of 4-byte values");
        n = static_cast<long>(data.size() / 4);
    }
    if (data.size() != static_cast<std::size_t>(n) * 4)
        throw ImportError(spc + ": holds " + std::to_string(data.size()) + " bytes, but " + std::to_string(n) +
                          " points of 4 bytes need " + std::to_string(n * 4));
    double start, width;
    if (k.count("GST") && k.count("GSI")) {
        start = numberKey(k, "GST", par);
        width = numberKey(k, "GSI", par);
    } else if (k.count("HCF") && k.count("HSW")) {
        width = numberKey(k, "HSW", par);
        start = numberKey(k, "HCF", par) - width / 2;
    } else {
        throw ImportError(par + ": keys GST and GSI (or HCF and HSW) are missing");
    }
    const std::string unit = k.count("JUN") ? k.at("JUN") : "G";
    const double scale = gaussPerUnit(unit, par, "JUN");
    Spectrum s;
    s.unit = unit;
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    for (long i = 0; i < n; ++i) {
        s.intensity.push_back(dos ? static_cast<double>(loadValue<float>(p + 4 * i, false))
                                  : static_cast<double>(loadValue<std::int32_t>(p + 4 * i, true)));
        s.field.push_back((n > 1 ? start + width * static_cast<double>(i) / static_cast<double>(n - 1) : start) * scale);
    }
    if (k.count("MF")) s.freqGHz = numberKey(k, "MF", par);
    s.format = dos ? "ESP/WinEPR (little-endian float32)" : "ESP/WinEPR (big-endian int32)";
    checkFinite(s, spc);
    return s;
}

Spectrum readText(const std::string& path, int xcol, int ycol) {
    return textFromBytes(readFile(path), path, xcol, ycol);
}

Spectrum textFromBytes(const std::string& text, const std::string& path, int xcol, int ycol) {
    if (xcol < 1 || ycol < 1) throw ImportError(path + ": column numbers start at 1");
    Spectrum s;
    s.format = "text columns";
    int lineNo = 0;
    for (const std::string& line : splitLines(text)) {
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
            continue;
        }
        if (static_cast<int>(v.size()) < std::max(xcol, ycol))
            throw ImportError(path + ", line " + std::to_string(lineNo) + ": has " + std::to_string(v.size()) +
                              " columns, column " + std::to_string(std::max(xcol, ycol)) + " is wanted");
        s.field.push_back(v[xcol - 1]);
        s.intensity.push_back(v[ycol - 1]);
    }
    if (s.field.empty()) throw ImportError(path + ": no rows of numbers");
    return s;
}

Spectrum readAny(const std::string& path, int xcol, int ycol) {
    const std::string e = lower(extension(path));
    if (e == "dsc" || e == "dta") return readBes3t(path);
    if (e == "spc" || (e == "par" && fileExists(stem(path) + ".spc"))) return readEsp(path);
    return readText(path, xcol, ycol);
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

Grid gridFromParfile(const std::string& parfile) {
    Model m;
    const std::string problem = nameProblem(parfile, "--grid parameter file name");
    if (!problem.empty()) throw ImportError(problem);
    m.PARFILE = blankName(parfile);
    try {
        READPAR(m);
    } catch (const TextError& e) {
        throw ImportError(e.what());
    }
    return gridOf(m);
}

Grid gridOf(const Model& m) {
    Grid g;
    g.n = m.NPTS;
    // The simulation's own axis: HCENT - HSWEEP/2 + (i - 1) * HSWEEP / NPTS in single precision.
    g.start = static_cast<float>(m.HCENT - m.HSWEEP * 0.5);
    g.step = static_cast<float>(static_cast<double>(m.HSWEEP) / m.NPTS);
    g.freqGHz = m.FREQ;
    return g;
}

std::vector<double> gridPoints(const Grid& g) {
    std::vector<double> h;
    for (int i = 0; i < g.n; ++i) h.push_back(static_cast<float>(g.start + i * g.step));
    return h;
}

std::vector<double> resample(const Spectrum& s, const Grid& g, const std::string& file) {
    const auto& x = s.field;
    const auto& y = s.intensity;
    if (x.empty()) throw ImportError(file + ": no points");
    // A negative sweep gives a falling grid, so its ends are found over all
    // points, not taken at the first and last.
    const std::vector<double> h = gridPoints(g);
    if (h.empty()) return {};
    const auto [lo, hi] = std::minmax_element(h.begin(), h.end());
    if (!(*lo >= x.front() && *hi <= x.back())) {
        char buf[200];
        std::snprintf(buf, sizeof buf, ": the grid %.3f .. %.3f G reaches outside the measured range %.3f .. %.3f G",
                      *lo, *hi, x.front(), x.back());
        throw ImportError(file + buf);
    }
    std::vector<double> out;
    out.reserve(h.size());
    for (const double hp : h) {
        auto it = std::lower_bound(x.begin(), x.end(), hp);
        std::size_t j = static_cast<std::size_t>(it - x.begin());
        if (x[j] == hp) {
            out.push_back(y[j]);
            continue;
        }
        const double t = (hp - x[j - 1]) / (x[j] - x[j - 1]);
        out.push_back(y[j - 1] + t * (y[j] - y[j - 1]));
    }
    return out;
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
