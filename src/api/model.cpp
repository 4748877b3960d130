#include "powderfit/model.hpp"

#include "api/state.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <limits>
#include <optional>

#include "convert/import.hpp"
#include "fitting/fitdrv.hpp"
#include "fitting/uncertainty.hpp"
#include "model/readpar.hpp"
#include "report/errstop.hpp"
#include "report/report.hpp"
#include "simulation/simdrv.hpp"
#include "textio/freeformat.hpp"
#include "textio/outfile.hpp"
#include "textio/records.hpp"
#include "traces/loadexp.hpp"
#include "traces/simfile.hpp"

namespace powderfit {

namespace {

// A console that drops every record.
class NullConsole : public Console {
protected:
    void emit(std::string_view, bool) override {}
};

// The names of the parameter table's columns: 1..6 of a species, 7..10 of its first nucleus.
std::vector<std::string> columnNames(int first, int last) {
    std::vector<std::string> r;
    for (int c = first; c <= last; ++c) r.emplace_back(pf::columnName(c));
    return r;
}
const std::vector<std::string> kSpeciesParams = columnNames(1, 6);
const std::vector<std::string> kNucleusParams = columnNames(7, 10);

// Column of a species parameter (1..6) or of a nucleus parameter (1..4); 0 when unknown.
int columnOf(const std::vector<std::string>& names, std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<int>(i) + 1;
    return 0;
}

std::string fmt(double v) {
    char b[40];
    std::snprintf(b, sizeof b, "%.9g", v);
    return b;
}

[[noreturn]] void refuse(const std::string& what) { throw ValueError(what); }

void needFinite(std::string_view name, double v) {
    if (!std::isfinite(v)) refuse(std::string(name) + " must be a finite number, not " + fmt(v));
}

// A whole number from lo to hi, or a ValueError naming the range.
std::int32_t needWhole(std::string_view name, double v, long lo, long hi) {
    if (!(v >= static_cast<double>(lo) && v <= static_cast<double>(hi)) || v != std::floor(v))
        refuse(std::string(name) + " must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
               ", not " + fmt(v));
    return static_cast<std::int32_t>(v);
}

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

std::string trimmed(const std::string& s) {
    const auto e = s.find_last_not_of(' ');
    return e == std::string::npos ? "" : s.substr(0, e + 1);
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
Model::Layout layoutOf(const std::string& text, pf::Model& m) {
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

std::string ParamId::key() const {
    return std::to_string(species) + "." + (nucleus > 0 ? "n" + std::to_string(nucleus) + "." : "") + name;
}

std::uint32_t seedFromName(std::string_view name) {
    std::uint32_t h = 2166136261u;  // FNV-1a
    for (unsigned char c : name) h = (h ^ c) * 16777619u;
    return h & 0x7fffffffu;
}

const std::vector<std::string>& speciesParamNames() { return kSpeciesParams; }
const std::vector<std::string>& nucleusParamNames() { return kNucleusParams; }

Model::Model() : m_(std::make_unique<State>()), w_(std::make_unique<Work>()) {
    // What the reader makes of a file of zeros: its defaults.
    m_->MAXIT = 500;
    m_->NRESTART = 1;
    m_->NPTS = 128;
}
Model::~Model() = default;
Model::Model(const Model& o)
    : m_(std::make_unique<State>(*o.m_)), w_(std::make_unique<Work>()), layout_(o.layout_), loaded_(o.loaded_) {}
Model& Model::operator=(const Model& o) {
    if (this != &o) {
        *m_ = *o.m_;
        layout_ = o.layout_;
        loaded_ = o.loaded_;
    }
    return *this;
}
Model::Model(Model&&) noexcept = default;
Model& Model::operator=(Model&&) noexcept = default;

pf::Model& Model::state() { return *m_; }
const pf::Model& Model::state() const { return *m_; }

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

// ---- values by name ----------------------------------------------------------

namespace {

void needSpecies(const pf::Model& m, int s) {
    if (s < 1 || s > m.NSPEC)
        refuse("species " + std::to_string(s) + " does not exist: the model has " + std::to_string(m.NSPEC) +
               (m.NSPEC > 0 ? " (1 to " + std::to_string(m.NSPEC) + ")" : ""));
}

void needNucleus(pf::Model& m, int s, int n) {
    needSpecies(m, s);
    if (n < 1 || n > m.NNUC(s))
        refuse("nucleus " + std::to_string(n) + " of species " + std::to_string(s) + " does not exist: it has " +
               std::to_string(m.NNUC(s)) + (m.NNUC(s) > 0 ? " (1 to " + std::to_string(m.NNUC(s)) + ")" : ""));
}

// The table column of a parameter name, after checking species and nucleus.
int paramColumn(pf::Model& m, std::string_view name, int s, int n) {
    if (n > 0) {
        const int j = columnOf(kNucleusParams, name);
        if (j == 0) refuse("'" + std::string(name) + "' is not a nucleus parameter (A_x, A_y, A_z, Q)");
        needNucleus(m, s, n);
        return pf::nucCol(n, j);
    }
    const int c = columnOf(kSpeciesParams, name);
    if (c == 0)
        refuse("'" + std::string(name) + "' is not a species parameter (intensity, lw_pp, lw_perp, g_x, g_y, g_z)");
    needSpecies(m, s);
    return c;
}

bool isG(int col) { return col >= 4 && col <= 6; }
bool isGName(const ParamId& id) { return id.nucleus == 0 && id.name.rfind("g_", 0) == 0; }

}  // namespace

double Model::get(std::string_view name, int s, int n) const {
    pf::Model& m = *m_;
    if (s == 0 && n == 0) {
        if (name == "frequency") return m.FREQ;
        if (name == "centre") return m.HCENT;
        if (name == "sweep") return m.HSWEEP;
        if (name == "points") return m.NPTS;
        if (name == "harmonic") return m.IHARM == 1 ? 2 : 1;
        if (name == "load") return m.ILOAD;
        if (name == "optimize") return m.IOPT;
        if (name == "max_iterations") return m.MAXIT;
        if (name == "restarts") return m.NRESTART;
        if (name == "tolerance") return m.FTOL;
        if (name == "species") return m.NSPEC;
        refuse("'" + std::string(name) + "' is not a run setting");
    }
    if (n == 0) {
        if (name == "theta_code" || name == "phi_points" || name == "line_shape" || name == "nuclei") {
            needSpecies(m, s);
            if (name == "theta_code") return m.ITHETA(s);
            if (name == "phi_points") return m.NPHI(s);
            if (name == "line_shape") return m.ILSHAPE(s) > 0 ? 1 : 0;
            return m.NNUC(s);
        }
    } else if (name == "spin") {
        needNucleus(m, s, n);
        return m.ISPIN2(s, n) / 2.0;
    }
    const int c = paramColumn(m, name, s, n);
    const float v = m.X(s, c);
    return isG(c) ? static_cast<double>(pf::storedToG(v)) : static_cast<double>(v);
}

void Model::set(std::string_view name, double v, int s, int n) {
    pf::Model& m = *m_;
    needFinite(name, v);
    if (s == 0 && n == 0) {
        if (name == "frequency") m.FREQ = static_cast<float>(v);
        else if (name == "centre") m.HCENT = static_cast<float>(v);
        else if (name == "sweep") m.HSWEEP = static_cast<float>(v);
        else if (name == "tolerance") m.FTOL = static_cast<float>(v);
        else if (name == "points") m.NPTS = needWhole(name, v, 128, 512);
        else if (name == "harmonic") m.IHARM = needWhole(name, v, 1, 2) == 2 ? 1 : 0;
        else if (name == "load") m.ILOAD = needWhole(name, v, 0, 1);
        else if (name == "optimize") m.IOPT = needWhole(name, v, 0, 1);
        else if (name == "max_iterations") m.MAXIT = needWhole(name, v, 21, 998);
        else if (name == "restarts") m.NRESTART = needWhole(name, v, 0, 9);
        else if (name == "species") {
            const int k = needWhole(name, v, 0, pf::MAXSPEC);
            for (int t = m.NSPEC + 1; t <= k; ++t) {  // a new species starts from zero
                m.ITHETA(t) = m.NPHI(t) = m.ILSHAPE(t) = m.NNUC(t) = 0;
                for (int c = 1; c <= pf::MAXPAR; ++c) m.X(t, c) = 0, m.IFIT(t, c) = 0;
            }
            m.NSPEC = k;
        } else {
            refuse("'" + std::string(name) + "' is not a run setting");
        }
        if (name == "points" || name == "frequency" || name == "centre" || name == "sweep") loaded_ = false;
        return;
    }
    if (n == 0 && (name == "theta_code" || name == "phi_points" || name == "line_shape" || name == "nuclei")) {
        needSpecies(m, s);
        if (name == "theta_code") m.ITHETA(s) = needWhole(name, v, 0, 4);
        else if (name == "phi_points") m.NPHI(s) = needWhole(name, v, 0, 20);
        else if (name == "line_shape") m.ILSHAPE(s) = needWhole(name, v, 0, 1);
        else {
            const int k = needWhole(name, v, 0, pf::MAXNUC);
            for (int t = m.NNUC(s) + 1; t <= k; ++t) {
                m.ISPIN2(s, t) = 0;
                for (int j = 1; j <= 4; ++j) m.X(s, pf::nucCol(t, j)) = 0, m.IFIT(s, pf::nucCol(t, j)) = 0;
            }
            m.NNUC(s) = k;
        }
        return;
    }
    if (n > 0 && name == "spin") {
        needNucleus(m, s, n);
        if (!(v >= 0 && v <= 9.5) || 2 * v != std::floor(2 * v))
            refuse("spin must be a whole or half-whole number from 0 to 9.5, not " + fmt(v));
        m.ISPIN2(s, n) = pf::spinToIspin2(static_cast<float>(v));
        return;
    }
    const int c = paramColumn(m, name, s, n);
    const float stored = isG(c) ? pf::gToStored(static_cast<float>(v)) : static_cast<float>(v);
    needFinite(name, stored);
    m.X(s, c) = stored;
}

bool Model::fitFlag(std::string_view name, int s, int n) const {
    pf::Model& m = *m_;
    return m.IFIT(s, paramColumn(m, name, s, n)) == 1;
}

void Model::setFitFlag(std::string_view name, int s, int n, bool fit) {
    pf::Model& m = *m_;
    m.IFIT(s, paramColumn(m, name, s, n)) = fit ? 1 : 0;
}

namespace {
// The settings of a species besides its parameters and nuclei.
const char* const kSpeciesSettings[] = {"theta_code", "phi_points", "line_shape"};
}  // namespace

// Each value moves by get and set, the way a caller would move it, so a
// moved value keeps its bits.
void Model::removeNucleus(int s, int n) {
    const int count = static_cast<int>(get("nuclei", s, 0));
    if (n < 1 || n > count)
        refuse("nucleus must be from 1 to " + std::to_string(count) + ", not " + std::to_string(n));
    for (int k = n; k < count; ++k) {
        set("spin", get("spin", s, k + 1), s, k);
        for (const std::string& name : kNucleusParams) {
            set(name, get(name, s, k + 1), s, k);
            setFitFlag(name, s, k, fitFlag(name, s, k + 1));
        }
    }
    set("nuclei", count - 1, s, 0);
}

void Model::removeSpecies(int s) {
    const int count = static_cast<int>(get("species", 0, 0));
    if (s < 1 || s > count)
        refuse("species must be from 1 to " + std::to_string(count) + ", not " + std::to_string(s));
    for (int k = s; k < count; ++k) {
        for (const char* name : kSpeciesSettings) set(name, get(name, k + 1, 0), k, 0);
        for (const std::string& name : kSpeciesParams) {
            set(name, get(name, k + 1, 0), k, 0);
            setFitFlag(name, k, 0, fitFlag(name, k + 1, 0));
        }
        const int nuclei = static_cast<int>(get("nuclei", k + 1, 0));
        set("nuclei", 0, k, 0);  // cleared first: a new nucleus starts from zero
        set("nuclei", nuclei, k, 0);
        for (int m = 1; m <= nuclei; ++m) {
            set("spin", get("spin", k + 1, m), k, m);
            for (const std::string& name : kNucleusParams) {
                set(name, get(name, k + 1, m), k, m);
                setFitFlag(name, k, m, fitFlag(name, k + 1, m));
            }
        }
    }
    set("species", count - 1, 0, 0);
}

std::vector<ParamId> Model::fitted() const {
    std::vector<ParamId> r;
    for (auto [s, c] : pf::flaggedParams(*m_)) {
        if (c <= 6) r.push_back({s, 0, kSpeciesParams[c - 1]});
        else r.push_back({s, (c - 7) / 4 + 1, kNucleusParams[(c - 7) % 4]});
    }
    return r;
}

namespace {
std::string& fileSlot(pf::Model& m, std::string_view which) {
    if (which == "parameter") return m.PARFILE;
    if (which == "experiment") return m.EXPFILE;
    if (which == "simulation") return m.SIMFILE;
    if (which == "printout") return m.PRTFILE;
    refuse("'" + std::string(which) + "' is not a file of the run (parameter, experiment, simulation, printout)");
}
}  // namespace

std::string Model::file(std::string_view which) const { return trimmed(fileSlot(*m_, which)); }

void Model::setFile(std::string_view which, const std::string& name) {
    if (name.size() > static_cast<std::size_t>(pf::NAMELEN))
        refuse("a file name has at most 128 characters; this one has " + std::to_string(name.size()));
    if (name.find('\0') != std::string::npos) refuse("a file name cannot hold a NUL byte");
    fileSlot(*m_, which) = pf::blankName(name);
}

// ---- parameter file ---------------------------------------------------------------

std::string Model::parameterText() const {
    pf::Model& m = *m_;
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

// ---- report, simulation, measured spectrum -------------------------------------

void Model::report(Console& out, const Date& date, bool header) const {
    pf::Model& m = *m_;
    pf::REPHDR(m, m.PARFILE, m.SIMFILE, m.EXPFILE, m.PRTFILE, header ? 1 : 0, out, date);
}

int Model::points() const { return m_->NPTS; }

std::vector<float> Model::fieldAxis() const {
    const pf::FieldAxis axis = pf::fieldAxis(m_->HCENT, m_->HSWEEP, m_->NPTS);
    std::vector<float> h(std::max(0, static_cast<int>(m_->NPTS)));
    for (std::size_t i = 0; i < h.size(); ++i) h[i] = axis.at(static_cast<int>(i) + 1);
    return h;
}

void Model::setThreads(int threads) {
    if (threads < 0) refuse("the thread count must be 0 (one per core) or more, not " + std::to_string(threads));
    w_->sim.threads = threads;
}

void Model::simulate() { pf::SIMDRV(*m_, 0, m_->NPTS, m_->NSPEC, w_->sim); }

void Model::simulate(std::span<float> field, std::span<float> intensity) {
    const std::size_t n = static_cast<std::size_t>(m_->NPTS);
    if (field.size() != n || intensity.size() != n)
        refuse("the arrays must hold " + std::to_string(n) + " points each");
    simulate();
    std::copy_n(m_->HFIELD_.begin(), n, field.begin());
    std::copy_n(m_->YSIM_.begin(), n, intensity.begin());
}

void Model::loadMeasured(Console* console, Warnings* warnings) {
    NullConsole none;
    pf::LOADEXP(*m_, console ? *console : none, warnings);
    loaded_ = true;
}

SpectrumFile readSpectrum(const std::string& path, int xcol, int ycol) {
    namespace imp = pf::imp;
    SpectrumFile r;
    std::string ext = path.substr(path.find_last_of('.') == std::string::npos ? path.size() : path.find_last_of('.'));
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext != ".dsc" && ext != ".dta" && ext != ".spc" && ext != ".par") {
        // The HP-PC layout, told apart as the loader tells it: by its first
        // four characters.  A file that cannot be opened is left to the
        // importer, which says so as it does for every format.
        std::optional<pf::RecordFile> opened;
        try {
            opened.emplace(pf::RecordFile::open(path));
        } catch (const FileError&) {
        }
        std::string first;
        if (opened && opened->next(first) &&
            (first.rfind("ESRF", 0) == 0 || first.rfind("esrf", 0) == 0 || first.rfind("\"ESF", 0) == 0 ||
             first.rfind("\"esf", 0) == 0)) {
            pf::Model m;
            std::int32_t n = 0;
            pf::readFree(*opened, {pf::tgt(m.HSWEEP)});
            pf::readFree(*opened, {pf::tgt(m.HCENT)});
            pf::readFree(*opened, {pf::tgt(n)});
            if (n < 128 || n > 512) pf::ERRSTOP("Error in exp file !");
            m.NPTS = n;
            r.format = "HP-PC ASCII";
            r.field = imp::gridPoints(imp::gridOf(m));
            for (int i = 0; i < n; ++i) {
                float v = 0;
                pf::readFree(*opened, {pf::tgt(v)});
                r.intensity.push_back(v);
            }
            return r;
        }
    }
    try {
        imp::Spectrum s = imp::readAny(path, xcol, ycol);
        imp::normaliseAxis(s, path);
        r.format = s.format;
        r.field = std::move(s.field);
        r.intensity = std::move(s.intensity);
        r.freqGHz = s.freqGHz;
    } catch (const imp::ImportError& e) {
        throw FileError(std::string("*ERR* ") + e.what(), e.kind());
    }
    return r;
}

namespace {

// A spectrum read by the importer (field rising), resampled onto the model's axis.
ImportSummary resampledOnto(Model& model, const pf::imp::Spectrum& s, const std::string& path) {
    namespace imp = pf::imp;
    std::vector<double> y;
    try {
        y = imp::resample(s, imp::gridOf(model.state()), path);
    } catch (const imp::ImportError& e) {
        throw FileError(std::string("*ERR* ") + e.what(), e.kind());
    }
    ImportSummary r;
    r.format = s.format;
    r.points = s.field.size();
    r.fieldFirst = s.field.front();
    r.fieldLast = s.field.back();
    r.freqGHz = s.freqGHz;
    const double f = model.state().FREQ;
    if (s.freqGHz > 0 && f > 0 && std::fabs(s.freqGHz - f) > 0.001 * f)
        r.warnings.push_back(path + ": the file's microwave frequency " + fmt(s.freqGHz) +
                             " GHz differs from the model's " + fmt(f) + " GHz by more than 0.1 %");
    std::vector<float> v(y.begin(), y.end());
    model.setMeasured(v);
    return r;
}

// Records collected in a StringOut, written to another console.
void replay(const std::string& text, Console& to) {
    std::size_t at = 0;
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        to.record(std::string_view(text).substr(at, nl - at));
}

// True when every field of the file (rising) lies within a quarter of a step
// of the model's point of the same rank.
bool onAxis(const std::vector<double>& field, const Model& model) {
    const std::vector<float> axis = model.fieldAxis();
    if (axis.empty() || field.size() != axis.size()) return false;
    const double quarter = std::fabs(model.get("sweep") / model.points()) * 0.25;
    std::vector<double> h(axis.begin(), axis.end());
    std::sort(h.begin(), h.end());
    for (std::size_t i = 0; i < h.size(); ++i)
        if (!(std::fabs(field[i] - h[i]) <= quarter)) return false;
    return true;
}

}  // namespace

ImportSummary Model::importMeasured(const std::string& path, int xcol, int ycol) {
    namespace imp = pf::imp;
    imp::Spectrum s;
    try {
        s = imp::readAny(path, xcol, ycol);
        imp::normaliseAxis(s, path);
    } catch (const imp::ImportError& e) {
        throw FileError(std::string("*ERR* ") + e.what(), e.kind());
    }
    return resampledOnto(*this, s, path);
}

ImportSummary Model::loadMeasuredFile(const std::string& path, int xcol, int ycol, Console* console,
                                      Warnings* warnings) {
    SpectrumFile f = readSpectrum(path, xcol, ycol);
    const bool hppc = f.format == "HP-PC ASCII";
    if (hppc && f.field.size() != static_cast<std::size_t>(points()))
        refuse(path + ": the file holds " + std::to_string(f.field.size()) + " points; the model has " +
               std::to_string(points()));
    ImportSummary r;
    r.points = f.field.size();
    r.fieldFirst = f.field.empty() ? 0 : f.field.front();
    r.fieldLast = f.field.empty() ? 0 : f.field.back();
    r.freqGHz = f.freqGHz;
    if (hppc || (f.format == "text columns" && xcol == 1 && ycol == 2 && onAxis(f.field, *this))) {
        // The loader's lines and warnings are passed on only when it takes the
        // file (or stops the run): header lines it refuses send a text file to
        // the importer instead.
        pf::StringOut lines;
        Warnings found;
        const auto passOn = [&] {
            if (console) replay(lines.str(), *console);
            if (warnings) warnings->list.insert(warnings->list.end(), found.list.begin(), found.list.end());
        };
        try {
            pf::LOADEXP(*m_, lines, &found, path);
            m_->ILOAD = 1;
            loaded_ = true;
            passOn();
            r.format = hppc ? "HP-PC ASCII" : "Two column ASCII";
            r.resampled = false;
            return r;
        } catch (const FileError&) {
            if (hppc) throw;
        } catch (const StopError&) {
            passOn();
            throw;
        }
    }
    pf::imp::Spectrum s;
    s.format = f.format;
    s.field = std::move(f.field);
    s.intensity = std::move(f.intensity);
    s.freqGHz = f.freqGHz;
    return resampledOnto(*this, s, path);
}

void Model::setMeasured(std::span<const float> values) {
    pf::Model& m = *m_;
    if (values.size() != static_cast<std::size_t>(m.NPTS))
        refuse("the measured spectrum must have " + std::to_string(m.NPTS) + " points, not " + std::to_string(values.size()));
    for (float v : values) needFinite("a measured value", v);
    m.YEXP_.fill(0.0f);
    std::copy(values.begin(), values.end(), m.YEXP_.begin());
    pf::scaleMeasured(m, m.NPTS, pf::measuredMax(m, m.NPTS));
    m.ILOAD = 1;
    loaded_ = true;
}

bool Model::hasMeasured() const { return loaded_; }

void Model::setMeasuredFrom(const Model& source) {
    setMeasured(source.measured());
    m_->YEXP_ = source.m_->YEXP_;
}

std::vector<float> Model::measured() const {
    if (!loaded_) return {};
    return std::vector<float>(m_->YEXP_.begin(), m_->YEXP_.begin() + m_->NPTS);
}

double Model::spectralError() const { return pf::SPECERR(*m_, m_->NPTS); }

void Model::writeSimulation(const std::string& path) const {
    pf::WRSIM(*m_, path, m_->NPTS, loaded_ ? 1 : 0);
}

namespace {
// The linear terms of the last simulation with these extras.
pf::LinearTerms linearTermsOf(pf::Model& m, const FitExtras& o, pf::LinearWork& lw) {
    pf::prepareLinear(m, o, lw);
    return pf::solveLinear(m, lw);
}
}  // namespace

double Model::spectralError(const FitExtras& o) const {
    if (!o.any()) return spectralError();
    auto lw = std::make_unique<pf::LinearWork>();
    return linearTermsOf(*m_, o, *lw).error;
}

std::vector<float> Model::comparedMeasured(const FitExtras& o, std::vector<float>* baseline) const {
    std::vector<float> y = measured();
    if (baseline) baseline->assign(y.size(), 0.0f);
    if (!o.any() || !loaded_) return y;
    pf::Model& m = *m_;
    auto lw = std::make_unique<pf::LinearWork>();
    const pf::LinearTerms t = linearTermsOf(m, o, *lw);
    for (int i = 0; i < m.NPTS; ++i) {
        const double b = pf::baselineAt(*lw, t, m, i);
        const double v = m.YEXP_[i] - b;
        y[i] = static_cast<float>(t.scale != 0 ? v / t.scale : v);
        if (baseline) (*baseline)[i] = static_cast<float>(t.scale != 0 ? b / t.scale : b);
    }
    return y;
}

void Model::writeSimulation(const std::string& path, const FitExtras& o) const {
    if (!o.any() || !loaded_) return writeSimulation(path);
    pf::Model& m = *m_;
    const std::vector<float> y = comparedMeasured(o);
    const auto saved = m.YEXP_;
    std::copy(y.begin(), y.end(), m.YEXP_.begin());
    struct Restore {
        pf::Model& m;
        const std::array<float, pf::MAXPTS>& y;
        ~Restore() { m.YEXP_ = y; }
    } restore{m, saved};
    pf::WRSIM(m, path, m.NPTS, 1);
}

void Model::checkFitOptions(const FitExtras& o) const {
    const std::string why = pf::checkExtras(*m_, o);
    if (!why.empty()) refuse(why);
}

FitExtras Model::loadFitOptions(const std::string& path) const {
    const FitExtras o = pf::readFitOptions(path);
    const std::string why = pf::checkExtras(*m_, o);
    if (!why.empty()) throw FileError("*ERR* " + path + ": " + why);
    return o;
}

// ---- fit ------------------------------------------------------------------------

FitResult Model::fit(const FitOptions& o) {
    pf::Model& m = *m_;
    pf::FitWork& w = *w_;
    if (!loaded_) refuse("there is no measured spectrum to fit: load one first");
    NullConsole none;
    Console& con = o.console ? *o.console : none;
    FitResult r;
    const std::vector<ParamId> ids = fitted();
    std::vector<double> start;
    for (const ParamId& id : ids) start.push_back(get(id.name, id.species, id.nucleus));

    pf::FitObserver obs;
    std::vector<double> best(ids.size());
    if (o.progress || o.cancel) {
        obs.cancel = o.cancel;
        if (o.progress)
            obs.progress = [&](const pf::FitProgress& p) {
                for (std::size_t i = 0; i < ids.size() && static_cast<int>(i) < p.NPAR; ++i)
                    best[i] = isGName(ids[i]) ? pf::storedToG(p.best[i]) : p.best[i];
                FitProgressInfo info;
                info.evaluations = p.evaluations;
                info.error = p.error;
                info.bestError = p.bestError;
                info.best = &best;
                o.progress(info);
            };
        w.observer = &obs;
    }
    w.printout = o.writePrintout;
    const bool extras = o.any();
    if (extras) {
        checkFitOptions(o);
        w.extras = &o;
    }
    struct Reset {
        pf::FitWork& w;
        ~Reset() {
            w.observer = nullptr;
            w.printout = true;
            w.extras = nullptr;
        }
    } reset{w};
    try {
        pf::FITDRV(m, w, con, o.clock);
    } catch (const pf::FitCancelled&) {
        r.cancelled = true;
        if (obs.seen) pf::UNPACKX(m, obs.best.data());
        r.finalError = obs.seen ? obs.bestError : 0.0;
    }
    r.seed = m.ISEED;
    r.evaluations = m.NCALC;
    r.zeroSpectra = m.NNOSPEC;
    r.ran = !ids.empty() && static_cast<int>(ids.size()) <= pf::MAXFIT;
    if (!r.ran) return r;
    if (!r.cancelled) {
        for (int k = 0; k < m.NRESTART + 2; ++k) r.restarts.emplace_back(static_cast<int>(w.RCALC[k]), w.RERR[k]);
        r.finalError = w.RERR[m.NRESTART + 1];
    }
    if (extras) {
        r.hasExtras = true;
        r.extras = o;
        r.run = w.run;
        if (!r.cancelled) {
            r.scale = w.terms.scale;
            r.baseline.assign(w.terms.coef.begin(), w.terms.coef.begin() + (w.terms.order + 1));
            for (const auto& [name, value] : pf::linearTerms(w.linear, w.terms))
                r.linear.push_back({name, value, std::nullopt, value, value});
        }
        r.baselineCentre = w.linear.centre;
        r.baselineHalfSweep = w.linear.half;
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        FittedParam p;
        p.id = ids[i];
        p.start = start[i];
        p.value = get(ids[i].name, ids[i].species, ids[i].nucleus);
        p.ci95lo = p.ci95hi = p.value;
        r.parameters.push_back(p);
    }
    if (!r.cancelled && o.uncertainties) {
        const pf::Uncertainty u = pf::estimateUncertainty(m, w.sim, {}, extras ? &o : nullptr);
        r.hasUncertainties = true;
        r.noise = u.noise;
        r.reducedChi2 = u.reducedChi2.value_or(std::numeric_limits<double>::quiet_NaN());
        // The estimate lists the fitted parameters, then the linear terms in
        // the order of r.linear.
        const std::size_t nFit = r.parameters.size();
        for (std::size_t i = 0; i < u.parameters.size(); ++i) {
            const pf::ParamUncertainty& p = u.parameters[i];
            const bool lin = i >= nFit;
            if (lin && i - nFit >= r.linear.size()) break;
            std::optional<double>& sigma = lin ? r.linear[i - nFit].sigma : r.parameters[i].sigma;
            double& lo = lin ? r.linear[i - nFit].ci95lo : r.parameters[i].ci95lo;
            double& hi = lin ? r.linear[i - nFit].ci95hi : r.parameters[i].ci95hi;
            sigma = p.sigma;
            if (p.ci95) lo = (*p.ci95)[0], hi = (*p.ci95)[1];
        }
        for (const auto& row : u.correlation) {
            std::vector<double> out;
            for (const auto& v : row) out.push_back(v.value_or(std::numeric_limits<double>::quiet_NaN()));
            r.correlation.push_back(out);
        }
        r.warnings = u.warnings;
    }
    return r;
}

}  // namespace powderfit
