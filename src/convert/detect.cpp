// Telling the makers' formats apart by their contents: a JEOL file by the
// kind word it opens with, the XML and JSON files by their root element and
// keys, the text exports by their header lines.  Two formats have nothing of
// their own in their bytes, so their extension decides: Magnettech .spe (int16
// values and a trailer) and SpecMan .d01 (its description is the .exp beside
// it, which is known by its sections).  An ETH/Weizmann .d00 is known by its
// extension only to be refused by name.  The BES3T descriptor and the ESP
// parameter file are text of their own kind, known by their keys before any of
// these; bytes that no text file holds end the guessing.
#include <algorithm>
#include <cstring>
#include <sstream>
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

namespace detail {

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

}  // namespace detail

}  // namespace pf::imp
