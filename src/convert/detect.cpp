// Telling the makers' formats apart by their contents: a JEOL file by the
// kind word it opens with, the XML and JSON files by their root element and
// keys, the text exports by their header lines.  Two formats have nothing of
// their own in their bytes, so their extension decides: Magnettech .spe (int16
// values and a trailer) and SpecMan .d01 (its description is the .exp beside
// it, which is known by its sections).  An ETH/Weizmann .d00 is known by its
// extension only to be refused by name.
#include <cstring>
#include <string>

#include "convert/common.hpp"
#include "convert/json.hpp"
#include "convert/vendors.hpp"

namespace pf::imp {

using namespace detail;

namespace {

// A word of lower-case and upper-case letters ended by NUL at the start.
bool opensWithKind(const std::string& c, const char* kind) {
    const std::size_t n = std::strlen(kind);
    return c.size() > n && c.compare(0, n, kind) == 0 && c[n] == '\0';
}

}  // namespace

Vendor detectVendor(const std::string& contents, const std::string& path) {
    const std::string head = contents.substr(0, 4096);
    for (const char* kind : {"cAcqu", "endor", "spin"})
        if (opensWithKind(contents, kind)) return Vendor::Jeol;
    if (head.find("<ESRXmlFile") != std::string::npos) return Vendor::MagnettechXml;
    if (looksLikeJsonObject(head)) {
        if (contents.find("\"lineDataList\"") != std::string::npos) return Vendor::Ciqtek;
        if (contents.find("\"ExperimentOptions\"") != std::string::npos) return Vendor::AdaniJson;
    }
    if (head.find("==== Parameters:") != std::string::npos) return Vendor::AdaniText;
    if (head.find("STARTING SWEEP FIELD (G)") != std::string::npos || contents.find("FIELD (G)\tINTENSITY") != std::string::npos)
        return Vendor::ActiveSpectrum;
    const std::string e = lower(extension(path));
    if (e == "exp" && head.find("[sweep]") != std::string::npos) return Vendor::SpecmanExp;
    if (e == "d01") return Vendor::SpecmanD01;
    if (e == "spe") return Vendor::MagnettechSpe;
    if (e == "d00") return Vendor::EthD00;
    return Vendor::None;
}

}  // namespace pf::imp
