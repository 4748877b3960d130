// BES3T, the descriptor (.DSC) and data (.DTA) pair: the descriptor's keys
// give the number format and byte order, the channels (each real or complex)
// and the axes; the data file holds the values point after point, every
// channel of a point in turn, slice after slice.  One channel of one slice is
// taken, on the evenly spaced axis XMIN + XWID * i / (XPTS - 1).
#include <string>
#include <vector>

#include "convert/common.hpp"
#include "convert/descriptor.hpp"

namespace pf::imp {

using namespace detail;

namespace {

int formatBytes(const std::string& f, const std::string& file, const std::string& key) {
    if (f == "C") return 1;
    if (f == "S") return 2;
    if (f == "I" || f == "F") return 4;
    if (f == "D") return 8;
    throw ImportError(file + ": key " + key + " has the unknown number format '" + f + "'");
}

}  // namespace

namespace detail {

Spectrum bes3tFiles(const std::string& path, const ImportOptions& o, const Reader& read) {
    // The descriptor is the file named, unless that is the data file.
    const std::string dsc = lower(extension(path)) == "dta" ? sibling(path, "DSC") : path, dta = sibling(dsc, "DTA");
    const std::string descriptor = read(dsc);
    return bes3tFromBytes(descriptor, read(dta), dsc, dta, o);
}

}  // namespace detail

Spectrum readBes3t(const std::string& path, const ImportOptions& o) { return bes3tFiles(path, o, Reader{}); }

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
    const std::string alongUnit = trim(keyOr(k, "YUNI"));
    if (!alongUnit.empty()) along += (along.empty() ? "(" : " (") + alongUnit + ")";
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

}  // namespace pf::imp
