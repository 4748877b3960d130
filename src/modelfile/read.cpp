// The model file reader: every key, its check, then names and paths.
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <toml++/toml.h>

#include "fitting/fitopts.hpp"
#include "modelfile/isotopes.hpp"
#include "modelfile/modelfile.hpp"
#include "textio/errors.hpp"
#include "textio/fileio.hpp"

namespace pf::mf {

// Expands the form given to three axis values: empty gives zeros, a scalar is isotropic, [perp,
// par] repeats perp for x and y, so [2.05, 2.2] becomes {2.05, 2.05, 2.2}.
std::array<double, 3> Tensor::xyz() const {
    if (v.empty()) return {0, 0, 0};
    if (v.size() == 1) return {v[0], v[0], v[0]};
    if (v.size() == 2) return {v[0], v[0], v[1]};
    return {v[0], v[1], v[2]};
}

// An empty tensor also counts as all zero, so readSpecies treats an absent width and a width of 0
// alike.
bool Tensor::allZero() const {
    for (double x : v)
        if (x != 0) return false;
    return true;
}

namespace {

// The line where the node's source text begins; every message and every Item::lines entry uses it.
int lineOf(const toml::node& n) { return static_cast<int>(n.source().begin.line); }

// Reads one file: the name for messages and the helpers that check a value.
struct Reader {
    // The file name put in front of every message from this reader.
    std::string file;

    // Every check ends here by throwing, so callers need no return value after a failed check; the
    // message reads "*ERR* FILE:LINE: key 'KEY': what".
    [[noreturn]] void bad(int line, const std::string& key, const std::string& what) const {
        throw TextError("*ERR* " + file + ":" + std::to_string(line) + ": key '" + key + "': " + what);
    }
    [[noreturn]] void bad(const toml::node& n, const std::string& key, const std::string& what) const {
        bad(lineOf(n), key, what);
    }

    // Takes TOML integers and floats alike; strings, booleans and arrays fail with `expected`.
    // Then it rejects non-finite values and magnitudes above kLargest: 2e15 fails with "... of
    // magnitude at most 1e15, not 2e+15".
    double number(const toml::node& n, const std::string& key, const std::string& expected = "a number") const {
        double v;
        if (const auto* i = n.as_integer()) v = static_cast<double>(i->get());
        else if (const auto* f = n.as_floating_point()) v = f->get();
        else bad(n, key, "expected " + expected);
        // Far beyond any field, width, coupling or weight, and small enough
        // that sums of such values stay finite in the single precision of the
        // parameter file's simulation.
        constexpr double kLargest = 1e15;
        if (!std::isfinite(v)) bad(n, key, "expected " + expected + " (finite)");
        if (std::fabs(v) > kLargest) bad(n, key, "expected " + expected + " of magnitude at most 1e15, not " + fmt(v));
        return v;
    }
    // The comparisons are negated so that one test serves both bounds: with open, frequency 0
    // fails as "expected a number > 0, not 0"; without it, 0 passes.
    double atLeast(const toml::node& n, const std::string& key, double lo, bool open = false) const {
        const double v = number(n, key);
        if (open ? !(v > lo) : !(v >= lo))
            bad(n, key, std::string("expected a number ") + (open ? "> " : ">= ") + fmt(lo) + ", not " + fmt(v));
        return v;
    }
    // Only a TOML integer passes, so 3.0 is refused even though it is whole; both limits are
    // inclusive.
    long long whole(const toml::node& n, const std::string& key, long long lo, long long hi) const {
        const auto* i = n.as_integer();
        if (!i || i->get() < lo || i->get() > hi)
            bad(n, key, "expected a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
        return i->get();
    }
    // Only a quoted TOML string passes; its text is copied out.
    std::string text(const toml::node& n, const std::string& key) const {
        const auto* s = n.as_string();
        if (!s) bad(n, key, "expected a text in quotes");
        return std::string(s->get());
    }
    // Builds the quoted list of allowed words first, only for the message, e.g. "lsq", "max"; the
    // value must match one of them exactly, case included.
    std::string word(const toml::node& n, const std::string& key, std::initializer_list<const char*> allowed) const {
        std::string list;
        for (const char* a : allowed) list += (list.empty() ? "\"" : ", \"") + std::string(a) + "\"";
        if (const auto* s = n.as_string())
            for (const char* a : allowed)
                if (s->get() == a) return a;
        bad(n, key, "expected one of " + list);
    }
    // Exactly two entries, each checked by number() with the same wording, so [1, "a"] and [1, 2,
    // 3] both report `expected`.
    std::array<double, 2> pair(const toml::node& n, const std::string& key, const std::string& expected) const {
        const auto* a = n.as_array();
        if (!a || a->size() != 2) bad(n, key, "expected " + expected);
        return {number(*a->get(0), key, expected), number(*a->get(1), key, expected)};
    }
    // Field ranges [[lo, hi], ...] in gauss, each lo < hi; `single` also
    // takes one range written as [lo, hi].
    std::vector<std::array<double, 2>> ranges(const toml::node& n, const std::string& key, bool single) const {
        // Without `single` an empty array is accepted and gives no ranges; with it an empty array
        // fails before get(0) is read.
        const auto* a = n.as_array();
        const std::string expected = single ? "a field range [lo, hi] or a list of them [[lo, hi], ...] (G)"
                                            : "an array of field ranges [[lo, hi], ...]";
        if (!a || (single && a->empty())) bad(n, key, "expected " + expected);
        std::vector<std::array<double, 2>> r;
        auto one = [&](const toml::node& e) {
            const auto p = pair(e, key, "field ranges [lo, hi] in gauss");
            // Each range needs lo < hi, so [3400, 3400] is refused.
            if (!(p[0] < p[1])) bad(e, key, "a field range needs lo < hi");
            r.push_back(p);
        };
        // When the first element is a number, the whole array is taken as one range: [3300, 3310]
        // gives one range, [[3300, 3310], [3400, 3410]] gives two.
        if (single && a->get(0)->is_number()) one(n);
        else
            for (const toml::node& e : *a) one(e);
        return r;
    }
    // A scalar, [perp, par] or (when `rhombic`) [x, y, z]; each value >= lo
    // (> lo when `open`).
    Tensor tensor(const toml::node& n, const std::string& key, bool rhombic, double lo, bool open,
                  const std::string& what) const {
        const std::string forms = rhombic ? "a number, [perp, par] or [x, y, z]" : "a number or [perp, par]";
        Tensor t;
        // The line is kept so that a later form mismatch between g and g_strain, or A and
        // A_strain, can point at this key.
        t.line = lineOf(n);
        if (n.is_number()) {
            t.v.push_back(number(n, key));
        } else if (const auto* a = n.as_array(); a && a->size() >= 2 && a->size() <= (rhombic ? 3u : 2u)) {
            for (const toml::node& e : *a) t.v.push_back(number(e, key, forms));
        } else {
            bad(n, key, "expected " + forms);
        }
        // The bound applies to every entry; the message joins `what` with the offending value,
        // e.g. "g values are > 0, not 0".
        for (double x : t.v)
            if (open ? !(x > lo) : !(x >= lo)) bad(n, key, what + ", not " + fmt(x));
        return t;
    }
    // Ten significant digits, so messages show 2.0023 as given and large values in exponent form.
    static std::string fmt(double v) {
        char b[40];
        std::snprintf(b, sizeof b, "%.10g", v);
        return b;
    }
};

// A name usable in parameter paths.
void checkName(const Reader& r, const toml::node& n, const std::string& key, const std::string& name) {
    // The dot separates path parts and quotes and blanks would break them, so names holding any of
    // these, or any control character, are refused.
    if (name.empty()) r.bad(n, key, "a name cannot be empty");
    for (char c : name)
        if (c == '.' || c == '"' || std::isspace(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) < 0x20)
            r.bad(n, key, "a name cannot hold a dot, a quote or blanks (it is part of parameter paths): \"" + name + "\"");
}

// The keys of one table of the model (a spectrum, a species, a nucleus):
// its line, each key's line and its name are kept here; every other key goes
// to `other(key, node, "at.key")`.
template <class Item, class Other>
void readTable(const Reader& r, const toml::table& t, const std::string& at, Item& item, Other other) {
    // Every key's line is stored, name included, so later cross-checks can point at the key that
    // caused them rather than at the table.
    item.line = lineOf(t);
    for (auto&& [k, v] : t) {
        const std::string key(k.str()), full = at + "." + key;
        item.lines[key] = lineOf(v);
        if (key == "name") {
            item.name = r.text(v, full);
            checkName(r, v, full, item.name);
        } else {
            other(key, v, full);
        }
    }
}

// `index` counts from 1 within the species and is used only for a default name.
Nucleus readNucleus(const Reader& r, const toml::table& t, const std::string& at, int index) {
    Nucleus u;
    readTable(r, t, at, u, [&](const std::string& key, const toml::node& v, const std::string& full) {
        if (key == "isotope") {
            u.isotope = r.text(v, full);
            std::string why;
            // An empty list of isotopes means the text names none; isotopesOf has then filled
            // `why` for the message.
            if (isotopesOf(u.isotope, why).empty()) r.bad(v, full, why);
        } else if (key == "spin") {
            const double s = r.number(v, full);
            // The spin must be a multiple of one half: 1.5 doubles to 3 and passes, 1.25 doubles
            // to 2.5 and fails.
            if (!(s >= 0 && s <= 20) || 2 * s != std::floor(2 * s))
                r.bad(v, full, "expected a whole or half-whole spin from 0 to 20, not " + Reader::fmt(s));
            u.spin = s;
        } else if (key == "count") {
            // The count is a TOML integer from 1 to MAX_COUNT.
            u.count = static_cast<int>(r.whole(v, full, 1, MAX_COUNT));
        } else if (key == "A") {
            // The lowest double as a closed bound lets any value through, negative couplings
            // included; number() still limits the magnitude.
            u.A = r.tensor(v, full, true, std::numeric_limits<double>::lowest(), false, "any finite coupling");
        } else if (key == "A_strain") {
            u.A_strain = r.tensor(v, full, true, 0, false, "strains are FWHMs >= 0");
        } else if (key == "Q") {
            u.Q = r.number(v, full);
        } else if (key == "lw_m") {
            // lw_m takes any two numbers [b, c]; no sign is required.
            u.lw_m = r.pair(v, full, "[b, c]");
        } else {
            r.bad(v, full, "unknown key (known: name, isotope, spin, count, A, Q, A_strain, lw_m)");
        }
    });
    // These checks run after every key is read, so their outcome does not depend on the order of
    // keys in the table.
    if (!u.isotope.empty() && u.spin) r.bad(u.lines["spin"], at + ".spin", "give isotope or spin, not both");
    if (u.isotope.empty() && !u.spin) r.bad(u.line, at, "a nucleus needs an isotope (\"14N\", \"Cu\") or a spin");
    if (!u.A.given()) r.bad(u.line, at + ".A", "a nucleus needs its hyperfine coupling A (G)");
    // A strain is either one number or has the same form as A: A [x, y, z] with A_strain [perp,
    // par] is refused.
    if (u.A_strain.given() && u.A_strain.form() != 1 && u.A_strain.form() != u.A.form())
        r.bad(u.A_strain.line, at + ".A_strain", "expected a number or the form of A");
    // A default name is the isotope text, else "n" and the index: a third nucleus given only a
    // spin becomes "n3".
    if (u.name.empty()) u.name = u.isotope.empty() ? std::string("n") + std::to_string(index) : u.isotope;
    return u;
}

// `index` counts species from 1 and supplies the default name.
Species readSpecies(const Reader& r, const toml::table& t, int index) {
    Species s;
    const std::string at = "species";
    readTable(r, t, at, s, [&](const std::string& key, const toml::node& v, const std::string& full) {
        if (key == "weight") {
            s.weight = r.number(v, full);
        } else if (key == "g") {
            s.g = r.tensor(v, full, true, 0, true, "g values are > 0");
        } else if (key == "lw_gauss" || key == "lw_lorentz") {
            (key == "lw_gauss" ? s.lw_gauss : s.lw_lorentz) = r.tensor(v, full, false, 0, false, "widths are >= 0");
        } else if (key == "g_strain") {
            s.g_strain = r.tensor(v, full, true, 0, false, "strains are FWHMs >= 0");
        } else if (key == "theta_code") {
            // theta_code takes any 32-bit signed integer.
            s.theta_code = static_cast<int>(r.whole(v, full, -2147483647LL - 1, 2147483647LL));
        } else if (key == "phi_points") {
            // phi_points is limited to 0 through 20 here; the rhombic check below further needs at
            // least 1.
            s.phi_points = static_cast<int>(r.whole(v, full, 0, 20));
        } else if (key == "nucleus") {
            const auto* a = v.as_array();
            if (!a) r.bad(v, full, "expected [[species.nucleus]] tables");
            for (const toml::node& e : *a) {
                const auto* nt = e.as_table();
                if (!nt) r.bad(e, full, "expected [[species.nucleus]] tables");
                // Nuclei are numbered from 1 in the order of their tables.
                s.nuclei.push_back(readNucleus(r, *nt, "species.nucleus", static_cast<int>(s.nuclei.size()) + 1));
            }
        } else {
            r.bad(v, full,
                  "unknown key (known: name, weight, g, lw_gauss, lw_lorentz, g_strain, theta_code, phi_points, "
                  "[[species.nucleus]])");
        }
    });
    // The default name is the index as text, "1" for the first species, which can equal a
    // spectrum's default name.
    if (s.name.empty()) s.name = std::to_string(index);
    if (!s.g.given()) r.bad(s.line, at + ".g", "a species needs its g (2.0, [perp, par] or [x, y, z])");
    // Both widths absent, or both all zero, is refused: an absent width counts as zero through
    // allZero.
    if (s.lw_gauss.allZero() && s.lw_lorentz.allZero())
        r.bad(s.line, at + ".lw_gauss", "a species needs a line width: lw_gauss or lw_lorentz > 0 (G)");
    if (s.g_strain.given() && s.g_strain.form() != 1 && s.g_strain.form() != s.g.form())
        r.bad(s.g_strain.line, at + ".g_strain", "expected a number or the form of g");
    if (s.phi_points && !s.theta_code)
        r.bad(s.lines["phi_points"], at + ".phi_points", "phi_points selects the parameter file's grid: give theta_code too");
    // Nucleus names must be unique within a species, default names included: two nuclei both given
    // isotope "14N" and no name collide.
    std::set<std::string> seen;
    for (const Nucleus& u : s.nuclei)
        if (!seen.insert(u.name).second)
            r.bad(u.lines.count("name") ? u.lines.at("name") : u.line, "species.nucleus.name",
                  "the name \"" + u.name + "\" is used twice in species \"" + s.name + "\"");
    // A species is rhombic when g or any nucleus' A was given as [x, y, z]; on the parameter
    // file's grid it then needs phi_points of at least 1.
    bool rhombic = s.g.form() == 3;
    for (const Nucleus& u : s.nuclei) rhombic = rhombic || u.A.form() == 3;
    if (rhombic && s.theta_code && !(s.phi_points && *s.phi_points >= 1))
        r.bad(s.lines.count("phi_points") ? s.lines.at("phi_points") : s.lines.at("theta_code"), at + ".phi_points",
              "a rhombic species on the parameter file's grid needs phi_points from 1 to 20");
    return s;
}

// `index` counts spectra from 1 and supplies the default name.
Spectrum readSpectrum(const Reader& r, const toml::table& t, int index) {
    Spectrum s;
    const std::string at = "spectrum";
    readTable(r, t, at, s, [&](const std::string& key, const toml::node& v, const std::string& full) {
        if (key == "frequency") {
            // Frequency must be strictly positive, which lets 0 stand for absent below.
            s.frequency = r.atLeast(v, full, 0, true);
        } else if (key == "field") {
            const auto f = r.pair(v, full, "[first, last] (G)");
            // The field range needs first < last, so [3400, 3300] is refused.
            if (!(f[0] < f[1])) r.bad(v, full, "expected first < last");
            s.field = f;
        } else if (key == "centre") {
            s.centre = r.number(v, full);
        } else if (key == "sweep") {
            s.sweep = r.atLeast(v, full, 0, true);
        } else if (key == "points") {
            // points lies from MIN_POINTS to MAX_POINTS inclusive.
            s.points = static_cast<int>(r.whole(v, full, MIN_POINTS, MAX_POINTS));
        } else if (key == "noise") {
            s.noise = r.atLeast(v, full, 0);
        } else if (key == "harmonic") {
            // harmonic is a whole number from 0 to 2.
            s.harmonic = static_cast<int>(r.whole(v, full, 0, 2));
        } else if (key == "modulation") {
            s.modulation = r.atLeast(v, full, 0);
        } else if (key == "phase") {
            s.phase = r.number(v, full);
        } else if (key == "offset") {
            s.offset = r.number(v, full);
        } else if (key == "measured") {
            s.measured = r.text(v, full);
            if (s.measured.empty()) r.bad(v, full, "expected a file name");
        } else if (key == "background") {
            s.background = r.text(v, full);
            if (s.background.empty()) r.bad(v, full, "expected a file name");
        } else if (key == "baseline") {
            s.baseline = static_cast<int>(r.whole(v, full, 0, MAXBASE));
        } else if (key == "scale") {
            // Only "lsq" or "max" reach fromWord.
            s.scale = fromWord<Scale>(r.word(v, full, {"lsq", "max"}));
        } else if (key == "mask") {
            // A mask is always a list of ranges; an empty list is allowed.
            s.mask = r.ranges(v, full, false);
        } else if (key == "noise_window") {
            // A noise window may also be written as one bare range.
            s.noise_window = r.ranges(v, full, true);
        } else {
            r.bad(v, full,
                  "unknown key (known: name, frequency, field, centre, sweep, points, noise, noise_window, "
                  "harmonic, modulation, phase, offset, measured, background, baseline, scale, mask)");
        }
    });
    if (s.name.empty()) s.name = std::to_string(index);
    // Since a given frequency must be > 0, a value of 0 here means the key was absent.
    if (s.frequency == 0) r.bad(s.line, at + ".frequency", "a spectrum needs its frequency (GHz)");
    // The axis is given either as field or as centre with sweep; cs is true when either of the
    // pair is given.
    const bool cs = s.centre || s.sweep;
    if (cs && s.field) r.bad(s.lines["centre"], at + ".centre", "give field, or centre and sweep, not both");
    // The error names the missing key and points at the given one: centre alone reports key
    // "spectrum.sweep".
    if (cs && !(s.centre && s.sweep))
        r.bad(s.lines[s.centre ? "centre" : "sweep"], at + (s.centre ? ".sweep" : ".centre"), "centre and sweep go together");
    // A spectrum with an axis needs points; one without must name a measured file, and then points
    // alone is refused.
    const bool axis = cs || s.field;
    if (axis && !s.points) r.bad(s.line, at + ".points", "a spectrum with a field range needs its points");
    if (!axis && s.measured.empty())
        r.bad(s.line, at + ".field", "a spectrum needs a field range and points, or a measured file");
    if (!axis && s.points) r.bad(s.lines["points"], at + ".points", "points without a field range");
    // noise_window needs a measured file and excludes a noise > 0; noise = 0 may stand beside a
    // window.
    if (!s.noise_window.empty() && s.measured.empty())
        r.bad(s.lines["noise_window"], at + ".noise_window",
              "a noise window is read from the measured file: give measured too");
    if (!s.noise_window.empty() && s.noise && *s.noise > 0)
        r.bad(s.lines["noise_window"], at + ".noise_window",
              "give noise or noise_window, not both: a noise > 0 is used as given and leaves nothing to estimate");
    if (!s.background.empty() && s.measured.empty())
        r.bad(s.lines["background"], at + ".background", "a background is subtracted from a measured file: give measured too");
    return s;
}

// Splits on every dot and keeps empty parts: "Cu.Cu.A_z" gives three parts, "a..b" gives "a", ""
// and "b".
std::vector<std::string> splitPath(const std::string& p) {
    std::vector<std::string> r;
    std::string cur;
    for (char c : p) {
        if (c == '.') r.push_back(cur), cur.clear();
        else cur += c;
    }
    r.push_back(cur);
    return r;
}

// The parameter names of a tensor quantity by the form it was given in.
bool tensorName(const std::string& name, const std::string& base, int form) {
    // Form 0 (not given) and form 1 both take the bare name, so an absent A_strain still has the
    // one path "A_strain"; form 2 takes "A_perp" and "A_par".
    if (form <= 1) return name == base;
    if (form == 2) return name == base + "_perp" || name == base + "_par";
    return name == base + "_x" || name == base + "_y" || name == base + "_z";
}

// An expression of [tie]: numbers, paths, + - * / and parentheses; every
// path named must be a parameter.  "" when it reads, else what is wrong.
std::string expressionProblem(const Model& m, const std::string& e) {
    // Checks the expression in one pass, tracking open parentheses and whether a value was just
    // read; nothing is compiled here.
    int depth = 0;
    bool operand = false;  // the last token was a value
    for (std::size_t i = 0; i < e.size();) {
        const char c = e[i];
        if (c == ' ' || c == '\t') {
            ++i;
        } else if (c == '(') {
            // A value followed by '(' is refused, so "2(x)" needs an explicit '*'.
            if (operand) return "'(' after a value";
            ++depth, ++i;
        } else if (c == ')') {
            // ')' must close a group that ends in a value: "()" and a stray ")" are both refused.
            if (!operand || depth == 0) return "unbalanced ')'";
            --depth, ++i;
        } else if (c == '+' || c == '-' || c == '*' || c == '/') {
            // '+' and '-' may also stand before a value as signs, so "2*-Cu.weight" reads; '*' and
            // '/' always need a value before them.
            if (!operand && c != '-' && c != '+') return std::string("'") + c + "' without a value before it";
            operand = false, ++i;
        } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '.' || std::isalpha(static_cast<unsigned char>(c)) ||
                   c == '_') {
            if (operand) return "two values without an operator between them";
            // A token runs over letters, digits, '_' and '.', and over a sign after 'e' or 'E'
            // only when the token starts with a digit: "1e-3" is one token, while in "Ae-1" the
            // '-' is an operator.
            std::size_t j = i;
            while (j < e.size() && (std::isalnum(static_cast<unsigned char>(e[j])) || e[j] == '_' || e[j] == '.' ||
                                    ((e[j] == '+' || e[j] == '-') && j > i && (e[j - 1] == 'e' || e[j - 1] == 'E') &&
                                     std::isdigit(static_cast<unsigned char>(e[i])))))
                ++j;
            const std::string tok = e.substr(i, j - i);
            char* end = nullptr;
            std::strtod(tok.c_str(), &end);
            // A token is a number only when strtod consumes it whole and it starts with a digit or
            // a dot: "2.5" is a number, while "1.weight" stops at 'w' and is checked as a path to
            // species "1".
            if (!(end && *end == '\0' && std::isdigit(static_cast<unsigned char>(tok[0])) ) && !(tok[0] == '.' && end && *end == '\0')) {
                const std::string p = pathProblem(m, tok);
                if (!p.empty()) return p;
            }
            operand = true, i = j;
        } else {
            return std::string("unexpected character '") + c + "'";
        }
    }
    // Trailing operators and a lone "-" fail here; open parentheses are reported after that.
    if (!operand) return "the expression ends without a value";
    if (depth != 0) return "unbalanced '('";
    return "";
}

}  // namespace

// Resolves only names: it tells whether the path names a parameter, and why not otherwise.
std::string pathProblem(const Model& m, const std::string& path) {
    const auto parts = splitPath(path);
    // A path has two parts (species or spectrum parameter) or three (nucleus parameter).
    if (parts.size() < 2 || parts.size() > 3)
        return "\"" + path + "\" is not a parameter path (SPECIES.NAME, SPECIES.NUCLEUS.NAME or SPECTRUM.NAME)";
    // A species and a spectrum may share a default name ("1"): the first
    // owner that has the parameter takes the path.
    std::string why;
    // Only the first refusal is kept, so a later owner's reason cannot hide the first one found.
    auto refuse = [&](const std::string& w) {
        if (why.empty()) why = w;
    };
    const std::string& n = parts.back();
    // Every species whose name matches is tried; the first that has the parameter accepts the
    // path.
    for (const Species& s : m.species) {
        if (s.name != parts[0]) continue;
        if (parts.size() == 2) {
            // Tensor names follow the form each quantity was given in: g given as [perp, par]
            // takes "g_perp" and "g_par" but not "g" or "g_x".
            if (n == "weight" || tensorName(n, "g", s.g.form()) || tensorName(n, "g_strain", s.g_strain.form()) ||
                tensorName(n, "lw_gauss", s.lw_gauss.form()) || tensorName(n, "lw_lorentz", s.lw_lorentz.form()))
                return "";
            refuse("species \"" + s.name + "\" has no parameter \"" + n +
                   "\" (by the forms given: weight, g..., lw_gauss..., lw_lorentz..., g_strain...)");
            continue;
        }
        bool nucleus = false;
        for (const Nucleus& u : s.nuclei) {
            if (u.name != parts[1]) continue;
            nucleus = true;
            // Q and lw_m's two parts are always paths of a nucleus, given or not.
            if (n == "Q" || n == "lw_m_b" || n == "lw_m_c" || tensorName(n, "A", u.A.form()) ||
                tensorName(n, "A_strain", u.A_strain.form()))
                return "";
            refuse("nucleus \"" + u.name + "\" of species \"" + s.name + "\" has no parameter \"" + n + "\"");
        }
        if (!nucleus) refuse("species \"" + s.name + "\" has no nucleus \"" + parts[1] + "\"");
    }
    // Spectra are tried after species and only for two-part paths: with species "1" and spectrum
    // "1" both defaulted, "1.offset" is refused by the species and then accepted by the spectrum.
    if (parts.size() == 2)
        for (const Spectrum& s : m.spectra) {
            if (s.name != parts[0]) continue;
            if (n == "offset" || n == "phase" || n == "modulation" || n == "frequency") return "";
            refuse("spectrum \"" + s.name + "\" has no parameter \"" + n + "\" (offset, phase, modulation, frequency)");
        }
    // With no owner of that name at all, the first part is named; otherwise the first refusal
    // found.
    return why.empty() ? "\"" + parts[0] + "\" in \"" + path + "\" names no species or spectrum" : why;
}

Model parseModel(const std::string& text, const std::string& name) {
    const Reader r{name};
    toml::table doc;
    try {
        // Parse errors of the TOML library become the same TextError form, with the line where the
        // fault begins.
        doc = toml::parse(asciiText(text, name), std::string_view(name));
    } catch (const toml::parse_error& e) {
        throw TextError("*ERR* " + name + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description()));
    }
    Model m;
    m.file = name;
    // An [[key]] array whose every entry is a table; an inline table or a plain value is refused.
    auto tables = [&](const toml::node& v, const std::string& key) {
        const auto* a = v.as_array();
        if (!a) r.bad(v, key, "expected [[" + key + "]] tables");
        std::vector<const toml::table*> out;
        for (const toml::node& e : *a) {
            if (!e.as_table()) r.bad(e, key, "expected [[" + key + "]] tables");
            out.push_back(e.as_table());
        }
        return out;
    };
    const toml::node *varyNode = nullptr, *tieNode = nullptr;
    // [vary] and [tie] are only remembered here, so they are read after every spectrum and
    // species, wherever they sit in the file.
    for (auto&& [k, v] : doc) {
        const std::string key(k.str());
        if (key == "spectrum") {
            for (const toml::table* t : tables(v, key))
                m.spectra.push_back(readSpectrum(r, *t, static_cast<int>(m.spectra.size()) + 1));
        } else if (key == "species") {
            for (const toml::table* t : tables(v, key))
                m.species.push_back(readSpecies(r, *t, static_cast<int>(m.species.size()) + 1));
        } else if (key == "vary") {
            varyNode = &v;
        } else if (key == "tie") {
            tieNode = &v;
        } else if (key == "fit") {
            const auto* t = v.as_table();
            if (!t) r.bad(v, key, "expected a [fit] table");
            for (auto&& [fk, fv] : *t) {
                const std::string f(fk.str()), full = "fit." + f;
                m.fit.lines[f] = lineOf(fv);
                // The seed lies from 0 to 2^31 - 1.
                if (f == "seed") m.fit.seed = static_cast<std::uint32_t>(r.whole(fv, full, 0, 2147483647));
                else if (f == "search") m.fit.search = fromWord<Search>(r.word(fv, full, {"none", "grid", "random"}));
                else if (f == "method") m.fit.method = r.word(fv, full, {"simplex", "lm"});
                else if (f == "starts") m.fit.starts = static_cast<int>(r.whole(fv, full, 1, 100000));
                else if (f == "max_iterations") m.fit.max_iterations = static_cast<int>(r.whole(fv, full, 21, 998));
                else if (f == "restarts") m.fit.restarts = static_cast<int>(r.whole(fv, full, 0, 9));
                else if (f == "tolerance") m.fit.tolerance = r.atLeast(fv, full, 0, true);
                else r.bad(fv, full, "unknown key (known: seed, search, starts, method, max_iterations, restarts, tolerance)");
            }
            // starts is checked after every key of [fit], so the order of starts and search in the
            // table does not matter.
            if (m.fit.starts && m.fit.search == Search::None)
                r.bad(m.fit.lines["starts"], "fit.starts", "given without search = \"grid\" or \"random\"");
        } else {
            r.bad(v, key, "unknown key (known: [[spectrum]], [[species]], [vary], [tie], [fit])");
        }
    }
    if (m.spectra.empty()) r.bad(1, "spectrum", "a model needs at least one [[spectrum]]");
    if (m.species.empty()) r.bad(1, "species", "a model needs at least one [[species]]");
    // Names: explicit ones are unique among spectra and species together.
    std::map<std::string, int> names;
    auto claim = [&](const std::string& n, const Lines& lines, const std::string& key) {
        if (!lines.count("name")) return;
        if (!names.emplace(n, lines.at("name")).second)
            r.bad(lines.at("name"), key, "the name \"" + n + "\" is used twice (spectra and species share one namespace)");
    };
    for (const Spectrum& s : m.spectra) claim(s.name, s.lines, "spectrum.name");
    for (const Species& s : m.species) claim(s.name, s.lines, "species.name");
    // Within one kind every name counts, default or explicit: an explicit spectrum name "2"
    // collides with the second spectrum's default "2".
    auto sameKind = [&](auto& list, const std::string& key) {
        std::set<std::string> seen;
        for (const auto& x : list)
            if (!seen.insert(x.name).second)
                r.bad(x.lines.count("name") ? x.lines.at("name") : x.line, key, "the name \"" + x.name + "\" is used twice");
    };
    sameKind(m.spectra, "spectrum.name");
    sameKind(m.species, "species.name");
    if (varyNode) {
        const auto* t = varyNode->as_table();
        if (!t) r.bad(*varyNode, "vary", "expected a [vary] table of \"path\" = [low, high] or true");
        for (auto&& [pk, pv] : *t) {
            Vary x;
            x.path = std::string(pk.str());
            x.line = lineOf(pv);
            const std::string full = "vary." + x.path;
            // true means vary without bounds; false is refused by the last branch.
            if (const auto* b = pv.as_boolean(); b && b->get()) {
            } else if (pv.is_array()) {
                const auto* a = pv.as_array();
                std::array<double, 2> lim{};
                if (a->size() != 2) r.bad(pv, full, "expected [low, high] or true");
                // Bounds take integers or floats directly rather than through number(), so the
                // magnitude limit does not apply to them.
                for (std::size_t i = 0; i < 2; ++i) {
                    const toml::node& e = *a->get(i);
                    if (const auto* i2 = e.as_integer()) lim[i] = static_cast<double>(i2->get());
                    else if (const auto* f = e.as_floating_point()) lim[i] = f->get();
                    else r.bad(pv, full, "expected [low, high] or true");
                }
                // NaN is refused and low must be below high, so [1, 1] fails.
                if (std::isnan(lim[0]) || std::isnan(lim[1]) || !(lim[0] < lim[1])) r.bad(pv, full, "expected low < high");
                x.bounds = lim;
            } else {
                r.bad(pv, full, "expected [low, high] or true");
            }
            // The path is checked against the finished model, so all names are known by now.
            const std::string p = pathProblem(m, x.path);
            if (!p.empty()) r.bad(pv, full, p);
            m.vary.push_back(x);
        }
    }
    if (tieNode) {
        const auto* t = tieNode->as_table();
        if (!t) r.bad(*tieNode, "tie", "expected a [tie] table of \"path\" = \"expression\"");
        for (auto&& [pk, pv] : *t) {
            Tie x;
            x.path = std::string(pk.str());
            x.line = lineOf(pv);
            const std::string full = "tie." + x.path;
            x.expression = r.text(pv, full);
            std::string p = pathProblem(m, x.path);
            // The tied path is checked first; the expression is read only when the path names a
            // parameter.
            if (p.empty()) p = expressionProblem(m, x.expression);
            if (!p.empty()) r.bad(pv, full, p);
            // Every [vary] entry has been read before any tie, so a tied path that also varies is
            // always caught here.
            for (const Vary& v : m.vary)
                if (v.path == x.path) r.bad(pv, full, "a tied parameter cannot also vary");
            m.tie.push_back(x);
        }
    }
    // In file order (a TOML table keeps its keys sorted; keys on one line, as
    // in an inline table, stay in that sorted order).
    auto byLine = [](const auto& a, const auto& b) { return a.line != b.line ? a.line < b.line : a.path < b.path; };
    std::sort(m.vary.begin(), m.vary.end(), byLine);
    std::sort(m.tie.begin(), m.tie.end(), byLine);
    return m;
}

// A failed read becomes a TextError naming the path, the failing step and its reason; otherwise
// the text is parsed under the path as its name.
Model readModel(const std::string& path) {
    std::string text;
    if (ReadFailure f = readWholeFile(path, text))
        throw TextError("*ERR* " + path + ": " + f.step() + ": " + f.reason(), TextError::kindOf(f.err));
    return parseModel(text, path);
}

}  // namespace pf::mf
