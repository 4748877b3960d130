// Text files of columns: any rows of two or more numbers (separated by blanks,
// tabs, commas or semicolons), the field and intensity taken from the columns
// asked for.  Lines before the first row are a header: the last of them may
// name the field unit ("Field / mT"), and any may give the microwave
// frequency.  After the first row only comments (# or %) may break the table.
#include <algorithm>
#include <string>
#include <vector>

#include "convert/common.hpp"

namespace pf::imp {

using namespace detail;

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


}  // namespace

namespace detail {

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

}  // namespace detail

Spectrum readText(const std::string& path, int xcol, int ycol, const std::string& unit) {
    return textColumns(path, readFile(path), xcol, ycol, unit);
}

Spectrum textFromBytes(const std::string& text, const std::string& name, int xcol, int ycol, const std::string& unit) {
    return textColumns(name, text, xcol, ycol, unit);
}

}  // namespace pf::imp
