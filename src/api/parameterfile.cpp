// The model as a parameter file: reading one (the program's reader, with
// the titles and labels of the file kept as its layout) and writing the
// text the reader reads back to the same model, bit for bit, in the layout
// it came with.
#include "powderfit/model.hpp"

#include "api/state.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "api/support.hpp"
#include "model/readpar.hpp"
#include "textio/outfile.hpp"
#include "textio/records.hpp"

namespace powderfit {

using support::isG;
using support::trimmed;

namespace {

// The shortest decimal text that reads back as exactly this single-precision
// value: plain decimals where they stay short, otherwise 9 significant digits
// at most with an exponent.
std::string realText(float v) {
    char b[64];
    const double a = std::fabs(static_cast<double>(v));
    if (a == 0 || (a >= 1e-5 && a < 1e9)) {
        for (int d = 0; d <= 12; ++d) {
            std::snprintf(b, sizeof b, "%.*f", d, static_cast<double>(v));
            if (std::strtof(b, nullptr) == v) {
                std::string s = b;
                if (d == 0) s += ".0";  // a real, visibly
                return s;
            }
        }
    }
    for (int p = 1; p <= 9; ++p) {
        std::snprintf(b, sizeof b, "%.*E", p - 1, static_cast<double>(v));
        if (std::strtof(b, nullptr) == v) break;
    }
    return b;
}

std::string quoted(const std::string& text) {
    std::string r = "'";
    for (char c : text) {
        r += c;
        if (c == '\'') r += '\'';
    }
    return r + "'";
}

// The quoted label at the start of a line ("" when it has none).
std::string labelOf(const std::string& line) {
    const auto b = line.find_first_not_of(" \t");
    if (b == std::string::npos || (line[b] != '\'' && line[b] != '"')) return "";
    const char q = line[b];
    for (std::size_t i = b + 1; i < line.size(); ++i) {
        if (line[i] != q) continue;
        if (i + 1 < line.size() && line[i + 1] == q) {
            ++i;
            continue;
        }
        return line.substr(b, i - b + 1);
    }
    return "";
}

// Titles and labels of a parameter file, taken line by line where the file
// holds one record per line (as files written by hand and by this library do).
// The text is the one READPAR read: a FIFO cannot be read twice.
Model::Layout layoutOf(const std::string& text, const pf::Model& m) {
    Model::Layout l;
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    if (lines.size() < 16) return {};
    for (int i : {0, 1, 6, 11}) l.titles.push_back(lines[i]);
    for (int i = 2; i < 16; ++i)
        if (i != 6 && i != 11) l.labels.push_back(labelOf(lines[i]));
    std::size_t at = 16;
    for (int s = 1; s <= m.NSPEC; ++s) {
        const std::size_t size = 8 + static_cast<std::size_t>(std::max(0, m.NNUC(s)));
        if (at + size > lines.size()) break;
        l.speciesTitles.push_back(lines[at]);
        std::vector<std::string> labels;
        for (std::size_t i = 1; i < size; ++i) labels.push_back(labelOf(lines[at + i]));
        l.speciesLabels.push_back(labels);
        at += size;
    }
    return l;
}

const char* const kRunLabels[] = {"'Experiment file '", "'Simulation file '", "'Printout file   '", "'Load exp. data  '",
                                  "'Optimize        '", "'Max. iterations '", "'Restarts        '", "'Tolerance       '",
                                  "'Freq, centre, sw'", "'Data points     '", "'Harmonic        '", "'Species         '"};
const char* const kSpeciesLabels[] = {"'Theta code      '", "'Phi points      '", "'Lineshape       '", "'Nuclei          '",
                                      "'Intensity       '", "'Linewidths      '", "'g x, y, z       '"};

}  // namespace

Model Model::read(const std::string& path, Warnings* warnings) {
    // The model keeps the name in its 128-character slot (the report, the
    // results file): a longer one would name, and open, another file.
    const std::string problem = pf::nameProblem(path, "parameter file name");
    if (!problem.empty()) throw FileError("*ERR* " + problem);
    Model r;
    r.m_->PARFILE = pf::blankName(path);
    pf::RecordFile in = pf::RecordFile::open(r.m_->PARFILE);
    pf::readParameterRecords(*r.m_, in, warnings);
    r.layout_ = layoutOf(in.contents(), *r.m_);
    return r;
}

std::string Model::parameterText() const {
    const pf::Model& m = *m_;
    const Layout& l = layout_;
    std::string out;
    auto line = [&](const std::string& s) { out += s + "\r\n"; };
    auto title = [&](std::size_t i, const char* fallback) { line(i < l.titles.size() ? l.titles[i] : fallback); };
    std::size_t nextLabel = 0;
    auto run = [&](const std::string& values) {
        const std::string& lab = nextLabel < l.labels.size() && !l.labels[nextLabel].empty() ? l.labels[nextLabel]
                                                                                              : kRunLabels[nextLabel];
        ++nextLabel;
        line(lab + " " + values);
    };
    const std::string rule(79, '-');
    title(0, "powderfit parameter file");
    title(1, rule.c_str());
    run(quoted(trimmed(m.EXPFILE)));
    run(quoted(trimmed(m.SIMFILE)));
    run(quoted(trimmed(m.PRTFILE)));
    run(std::to_string(m.ILOAD));
    title(2, ("---- fit settings " + std::string(61, '-')).c_str());
    run(std::to_string(m.IOPT));
    run(std::to_string(m.MAXIT));
    run(std::to_string(m.NRESTART));
    run(realText(m.FTOL));
    title(3, ("---- spectrometer " + std::string(61, '-')).c_str());
    run(realText(m.FREQ) + "  " + realText(m.HCENT) + "  " + realText(m.HSWEEP));
    run(std::to_string(m.NPTS));
    run(m.IHARM == 1 ? "2" : "1");
    run(std::to_string(m.NSPEC));
    for (int s = 1; s <= m.NSPEC; ++s) {
        const std::size_t k = static_cast<std::size_t>(s - 1);
        const std::vector<std::string>* labs = k < l.speciesLabels.size() ? &l.speciesLabels[k] : nullptr;
        std::size_t li = 0;
        auto val = [&](const std::string& fallback, const std::string& values) {
            const bool have = labs && li < labs->size() && !(*labs)[li].empty();
            line((have ? (*labs)[li] : fallback) + " " + values);
            ++li;
        };
        line(k < l.speciesTitles.size() ? l.speciesTitles[k] : "---- species " + std::to_string(s) + " " + std::string(65, '-'));
        auto pv = [&](int c) {
            const float x = m.X(s, c);
            return realText(isG(c) ? pf::gForStored(x) : x) + " " + std::to_string(m.IFIT(s, c));
        };
        val(kSpeciesLabels[0], std::to_string(m.ITHETA(s)));
        val(kSpeciesLabels[1], std::to_string(m.NPHI(s)));
        val(kSpeciesLabels[2], std::to_string(m.ILSHAPE(s)));
        val(kSpeciesLabels[3], std::to_string(m.NNUC(s)));
        val(kSpeciesLabels[4], pv(1));
        val(kSpeciesLabels[5], pv(2) + "  " + pv(3));
        val(kSpeciesLabels[6], pv(4) + "  " + pv(5) + "  " + pv(6));
        for (int n = 1; n <= m.NNUC(s); ++n) {
            const int c = pf::nucCol(n, 1);
            const float spin = static_cast<float>(m.ISPIN2(s, n) / 2.0);
            val("'Nucleus " + std::to_string(n) + " I A Q  '",
                realText(spin) + "  " + pv(c) + "  " + pv(c + 1) + "  " + pv(c + 2) + "  " + pv(c + 3));
        }
    }
    return out;
}

void Model::write(const std::string& path) const {
    pf::OutFile f(path);
    f.raw(parameterText());
    f.commit();
}
}  // namespace powderfit
