// The import driver: which reader a file goes to (by its contents first, then
// its extension, text last), the checks of the field axis every reader's
// spectrum passes before it is used, and the two-column file that powderfit
// loads.  A file is read once and its bytes handed on, since a FIFO cannot be
// read twice.
#include "convert/import.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "convert/common.hpp"
#include "convert/vendors.hpp"
#include "powderfit/output.hpp"
#include "textio/fileio.hpp"

namespace pf::imp {

using namespace detail;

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

}  // namespace pf::imp

namespace powderfit {

using namespace pf::imp;
using namespace pf::imp::detail;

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

std::vector<std::string> companionFiles(const std::string& path) {
    std::vector<std::string> found;
    const auto dot = path.find_last_of('.'), slash = path.find_last_of('/');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        for (const char* ext : {"DSC", "DTA", "dsc", "dta", "par", "spc", "PAR", "SPC", "d01", "exp", "D01", "EXP"})
            if (pf::nameExists(path.substr(0, dot + 1) + ext)) found.push_back(path.substr(0, dot + 1) + ext);
    return found;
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

void writeTwoColumn(const std::string& path, const std::vector<double>& field, const std::vector<double>& y) {
    try {
        OutputFile out(path);
        char rec[80];
        for (std::size_t i = 0; i < field.size(); ++i) {
            std::snprintf(rec, sizeof rec, "%.4f %.9g", field[i], y[i]);
            out.record(rec);
        }
        out.commit();
    } catch (const FileError& e) {
        throw ImportError(e.what(), e.kind());
    }
}

}  // namespace powderfit
