// Values by name: the run settings, each species' settings and parameters
// and each nucleus' spin and parameters, read and changed in the user's
// units (g as g) and checked as the parameter file reader would check them;
// fit flags, removing a species or a nucleus, and the run's file names.
#include "powderfit/model.hpp"

#include "api/state.hpp"

#include <string>
#include <vector>

#include "api/support.hpp"
#include "fitting/mapping.hpp"

namespace powderfit {

using support::fmt;
using support::isG;
using support::needFinite;
using support::needWhole;
using support::refuse;
using support::trimmed;

namespace {

// A name as the messages quote it.
std::string inQuotes(std::string_view name) {
    std::string r = "'";
    r.append(name).append("'");
    return r;
}

[[noreturn]] void notASetting(std::string_view name) { refuse(inQuotes(name) + " is not a run setting"); }

// The names of the parameter table's columns: 1..6 of a species, 7..10 of its first nucleus.
std::vector<std::string> columnNames(int first, int last) {
    std::vector<std::string> r;
    for (int c = first; c <= last; ++c) r.emplace_back(pf::columnName(c));
    return r;
}
// These are built once at static initialisation, and speciesParamNames and nucleusParamNames
// return these same vectors. The first nucleus' columns 7..10 supply the names used for every
// nucleus.
const std::vector<std::string> kSpeciesParams = columnNames(1, 6);
const std::vector<std::string> kNucleusParams = columnNames(7, 10);

// Column of a species parameter (1..6) or of a nucleus parameter (1..4); 0 when unknown.
int columnOf(const std::vector<std::string>& names, std::string_view name) {
    // This is a linear search in which position i gives column i + 1, so a name at index 3 of the
    // species list gives column 4, the first g column.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<int>(i) + 1;
    return 0;
}

void needSpecies(const pf::Model& m, int s) {
    // The range is added only when species exist, so an empty model is refused with "the model has
    // 0".
    if (s < 1 || s > m.NSPEC)
        refuse("species " + std::to_string(s) + " does not exist: the model has " + std::to_string(m.NSPEC) +
               (m.NSPEC > 0 ? " (1 to " + std::to_string(m.NSPEC) + ")" : ""));
}

void needNucleus(const pf::Model& m, int s, int n) {
    needSpecies(m, s);
    if (n < 1 || n > m.NNUC(s))
        refuse("nucleus " + std::to_string(n) + " of species " + std::to_string(s) + " does not exist: it has " +
               std::to_string(m.NNUC(s)) + (m.NNUC(s) > 0 ? " (1 to " + std::to_string(m.NNUC(s)) + ")" : ""));
}

// The table column of a parameter name, after checking species and nucleus.
int paramColumn(const pf::Model& m, std::string_view name, int s, int n) {
    // n > 0 selects a nucleus parameter. The name is checked before the indices, so a wrong name
    // is reported even for a missing nucleus. The nucleus-local column j (1..4) becomes the table
    // column through pf::nucCol.
    if (n > 0) {
        const int j = columnOf(kNucleusParams, name);
        if (j == 0) refuse(inQuotes(name) + " is not a nucleus parameter (A_x, A_y, A_z, Q)");
        needNucleus(m, s, n);
        return pf::nucCol(n, j);
    }
    const int c = columnOf(kSpeciesParams, name);
    if (c == 0)
        refuse(inQuotes(name) + " is not a species parameter (intensity, lw_pp, lw_perp, g_x, g_y, g_z)");
    needSpecies(m, s);
    return c;
}


}  // namespace

// Example: species 2, nucleus 1, A_x gives "2.n1.A_x", and a species parameter gives
// "2.intensity".
std::string ParamId::key() const {
    std::string r = std::to_string(species) + ".";
    if (nucleus > 0) r.append("n").append(std::to_string(nucleus)).append(".");
    return r + name;
}

const std::vector<std::string>& speciesParamNames() { return kSpeciesParams; }
const std::vector<std::string>& nucleusParamNames() { return kNucleusParams; }

double Model::get(std::string_view name, int s, int n) const {
    const pf::Model& m = *m_;
    // With s and n both 0 this reads a run setting, and an unknown name is refused here. Other
    // species and nucleus names fall through to paramColumn, which refuses unknown ones.
    if (s == 0 && n == 0) {
        if (name == "frequency") return m.FREQ;
        if (name == "centre") return m.HCENT;
        if (name == "sweep") return m.HSWEEP;
        if (name == "points") return m.NPTS;
        // The state keeps the harmonic as IHARM 0 or 1 and the user sees 1 or 2, so IHARM 1 reads
        // as 2. set stores the reverse mapping.
        if (name == "harmonic") return m.IHARM == 1 ? 2 : 1;
        if (name == "load") return m.ILOAD;
        if (name == "optimize") return m.IOPT;
        if (name == "max_iterations") return m.MAXIT;
        if (name == "restarts") return m.NRESTART;
        if (name == "tolerance") return m.FTOL;
        if (name == "species") return m.NSPEC;
        notASetting(name);
    }
    if (n == 0) {
        if (name == "theta_code" || name == "phi_points" || name == "line_shape" || name == "nuclei") {
            needSpecies(m, s);
            if (name == "theta_code") return m.ITHETA(s);
            if (name == "phi_points") return m.NPHI(s);
            // Any positive stored line shape reads as 1.
            if (name == "line_shape") return m.ILSHAPE(s) > 0 ? 1 : 0;
            return m.NNUC(s);
        }
    } else if (name == "spin") {
        needNucleus(m, s, n);
        // The state stores twice the spin as a whole number, so ISPIN2 3 reads as 1.5.
        return m.ISPIN2(s, n) / 2.0;
    }
    const int c = paramColumn(m, name, s, n);
    const float v = m.X(s, c);
    // The g columns hold a stored form that is converted back to g. The other columns return their
    // float widened to double.
    return isG(c) ? static_cast<double>(pf::storedToG(v)) : static_cast<double>(v);
}

void Model::set(std::string_view name, double v, int s, int n) {
    pf::Model& m = *m_;
    // Every value is checked for finiteness first, so a NaN or infinity never reaches a setting or
    // the table.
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
            // Growing the count clears each new species' settings, parameters and flags, so old
            // storage never reappears. Shrinking leaves the dropped species' storage untouched.
            // Example: going from 2 to 4 clears species 3 and 4.
            const int k = needWhole(name, v, 0, pf::MAXSPEC);
            for (int t = m.NSPEC + 1; t <= k; ++t) {  // a new species starts from zero
                m.ITHETA(t) = m.NPHI(t) = m.ILSHAPE(t) = m.NNUC(t) = 0;
                for (int c = 1; c <= pf::MAXPAR; ++c) m.X(t, c) = 0, m.IFIT(t, c) = 0;
            }
            m.NSPEC = k;
        } else {
            notASetting(name);
        }
        // A change to the field axis or to the point count drops the loaded measured spectrum,
        // whose points would no longer match. This runs only after the value was accepted, because
        // refuse throws.
        if (name == "points" || name == "frequency" || name == "centre" || name == "sweep") loaded_ = false;
        return;
    }
    if (n == 0 && (name == "theta_code" || name == "phi_points" || name == "line_shape" || name == "nuclei")) {
        needSpecies(m, s);
        if (name == "theta_code") m.ITHETA(s) = needWhole(name, v, 0, 4);
        else if (name == "phi_points") m.NPHI(s) = needWhole(name, v, 0, 20);
        else if (name == "line_shape") m.ILSHAPE(s) = needWhole(name, v, 0, 1);
        else {
            // As with species: growing clears each new nucleus' spin, its four parameters and
            // their flags, and shrinking leaves the storage as it is.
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
        // Twice the spin must be whole, so 1.5 passes (2v = 3) and 1.25 fails (2v = 2.5).
        if (!(v >= 0 && v <= 9.5) || 2 * v != std::floor(2 * v))
            refuse("spin must be a whole or half-whole number from 0 to 9.5, not " + fmt(v));
        m.ISPIN2(s, n) = pf::spinToIspin2(static_cast<float>(v));
        return;
    }
    const int c = paramColumn(m, name, s, n);
    const float stored = isG(c) ? pf::gToStored(static_cast<float>(v)) : static_cast<float>(v);
    // The converted value is checked again, so a non-finite result of the g conversion is refused
    // as well and nothing is stored.
    needFinite(name, stored);
    m.X(s, c) = stored;
}

bool Model::fitFlag(std::string_view name, int s, int n) const {
    const pf::Model& m = *m_;
    // A flag counts as set only when it is stored as exactly 1.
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
    // Later nuclei are shifted down by one and the count is reduced. Example: removing 2 of 4
    // copies 3 onto 2 and 4 onto 3, then sets nuclei to 3, leaving slot 4 beyond the count.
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
    // Later species are shifted down by one, each with its settings, parameters, flags and nuclei,
    // and the count is then reduced. Removing the last species only lowers the count.
    const int count = static_cast<int>(get("species", 0, 0));
    if (s < 1 || s > count)
        refuse("species must be from 1 to " + std::to_string(count) + ", not " + std::to_string(s));
    for (int k = s; k < count; ++k) {
        for (const char* name : kSpeciesSettings) set(name, get(name, k + 1, 0), k, 0);
        for (const std::string& name : kSpeciesParams) {
            set(name, get(name, k + 1, 0), k, 0);
            setFitFlag(name, k, 0, fitFlag(name, k + 1, 0));
        }
        // Example: if species k had 3 nuclei and k + 1 has 2, setting the count to 0 and then to 2
        // clears slots 1 and 2 before the copies below overwrite them. Slot 3 stays beyond the new
        // count.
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
    // Each flagged (species, column) pair becomes a ParamId, in the order pf::flaggedParams gives.
    // Columns 1..6 are species parameters with nucleus 0. Column c of 7 or more belongs to nucleus
    // (c - 7) / 4 + 1, with name index (c - 7) % 4, so column 12 is nucleus 2's second parameter.
    for (auto [s, c] : pf::flaggedParams(*m_)) {
        if (c <= 6) r.push_back({s, 0, kSpeciesParams[c - 1]});
        else r.push_back({s, (c - 7) / 4 + 1, kNucleusParams[(c - 7) % 4]});
    }
    return r;
}

namespace {
[[noreturn]] void notAFile(std::string_view which) {
    refuse(inQuotes(which) + " is not a file of the run (parameter, experiment, simulation, printout)");
}

// The slot of a file name, writable or not as the model is.
template <class M>
auto& fileSlot(M& m, std::string_view which) {
    // This returns a reference to the padded slot, const when the model is. notAFile throws for an
    // unknown name, so control never reaches the end of the function.
    if (which == "parameter") return m.PARFILE;
    if (which == "experiment") return m.EXPFILE;
    if (which == "simulation") return m.SIMFILE;
    if (which == "printout") return m.PRTFILE;
    notAFile(which);
}
}  // namespace

std::string Model::file(std::string_view which) const {
    // The padding is removed, so an all-blank slot reads as an empty name.
    return trimmed(fileSlot(static_cast<const pf::Model&>(*m_), which));
}

void Model::setFile(std::string_view which, const std::string& name) {
    // Both checks run before the slot is touched, so a refused name leaves the old one in place.
    // The stored form is blank-padded by pf::blankName.
    if (name.size() > static_cast<std::size_t>(pf::NAMELEN))
        refuse("a file name has at most 128 characters; this one has " + std::to_string(name.size()));
    if (name.find('\0') != std::string::npos) refuse("a file name cannot hold a NUL byte");
    fileSlot(*m_, which) = pf::blankName(name);
}

}  // namespace powderfit
