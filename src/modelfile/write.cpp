// The model file writer: a text that reads back to the same model.
#include <charconv>
#include <cmath>

#include "modelfile/modelfile.hpp"
#include "textio/outfile.hpp"

namespace pf::mf {

namespace {

// The shortest text that reads back as this double, visibly a real.
std::string num(double v) {
    // With no format argument to_chars gives the shortest text that reads back as the same double,
    // and 64 bytes hold any such text.
    char b[64];
    const auto r = std::to_chars(b, b + sizeof b, v);
    std::string s(b, r.ptr);
    // A whole value such as 3 comes out as "3", which TOML reads as an integer, so ".0" makes it
    // "3.0"; texts with an exponent ("1e+20") and "inf" or "nan" (both hold an 'n') are left as
    // they are.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

std::string quote(const std::string& t) {
    std::string r = "\"";
    for (char c : t) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') r += '\\', r += c;
        else if (u < 0x20 || u == 0x7f) {
            char e[8];
            std::snprintf(e, sizeof e, "\\u%04x", u);
            r += e;
        } else r += c;
    }
    return r + "\"";
}

// The stored form is kept: one value is written as a bare number and two or three as an array, so
// [perp, par] stays a pair; an empty tensor gives "[]".
std::string tensor(const Tensor& t) {
    if (t.v.size() == 1) return num(t.v[0]);
    std::string r = "[";
    for (std::size_t i = 0; i < t.v.size(); ++i) r += std::string(i ? ", " : "") + num(t.v[i]);
    return r + "]";
}

// Field ranges as [[lo, hi], ...].
std::string ranges(const std::vector<std::array<double, 2>>& v) {
    std::string r = "[";
    // For example {{3300, 3310}, {3400, 3420}} is written as [[3300.0, 3310.0], [3400.0, 3420.0]].
    for (std::size_t i = 0; i < v.size(); ++i) r += std::string(i ? ", [" : "[") + num(v[i][0]) + ", " + num(v[i][1]) + "]";
    return r + "]";
}

// A name is written when it was given or differs from its default.
bool named(const Lines& lines, const std::string& name, const std::string& fallback) {
    // The "name" key in the table's lines means the name was typed, so it is kept even when it
    // equals the default.
    return lines.count("name") || name != fallback;
}

}  // namespace

// Writes the tables in a fixed order: each spectrum, then each species followed by its nuclei,
// then [vary], [tie] and [fit]. Keys with a default (zero, -1, Lsq, not given) are left out at
// that default, so reading the text back restores them.
std::string modelText(const Model& m) {
    std::string o;
    auto kv = [&](const std::string& k, const std::string& v) { o += k + " = " + v + "\n"; };
    for (std::size_t k = 0; k < m.spectra.size(); ++k) {
        const Spectrum& s = m.spectra[k];
        // Only the first header has no blank line before it. Species headers always get one, so a
        // model with no spectra starts with a blank line.
        o += std::string(k ? "\n" : "") + "[[spectrum]]\n";
        // The default name is the 1-based position, so the second spectrum is "2".
        if (named(s.lines, s.name, std::to_string(k + 1))) kv("name", quote(s.name));
        kv("frequency", num(s.frequency));
        if (s.centre) kv("centre", num(*s.centre));
        if (s.sweep) kv("sweep", num(*s.sweep));
        if (s.field) kv("field", std::string("[") + num((*s.field)[0]) + ", " + num((*s.field)[1]) + "]");
        if (s.points) kv("points", std::to_string(*s.points));
        kv("harmonic", std::to_string(s.harmonic));
        if (s.modulation != 0) kv("modulation", num(s.modulation));
        if (s.phase != 0) kv("phase", num(s.phase));
        if (s.offset != 0) kv("offset", num(s.offset));
        if (s.noise) kv("noise", num(*s.noise));
        if (!s.noise_window.empty()) kv("noise_window", ranges(s.noise_window));
        if (!s.measured.empty()) kv("measured", quote(s.measured));
        if (!s.background.empty()) kv("background", quote(s.background));
        if (s.baseline >= 0) kv("baseline", std::to_string(s.baseline));
        if (s.scale != powderfit::Scale::Lsq) kv("scale", quote(std::string(toWord(s.scale))));
        if (!s.mask.empty()) kv("mask", ranges(s.mask));
    }
    for (std::size_t k = 0; k < m.species.size(); ++k) {
        const Species& s = m.species[k];
        o += "\n[[species]]\n";
        if (named(s.lines, s.name, std::to_string(k + 1))) kv("name", quote(s.name));
        kv("weight", num(s.weight));
        kv("g", tensor(s.g));
        if (s.lw_gauss.given()) kv("lw_gauss", tensor(s.lw_gauss));
        if (s.lw_lorentz.given()) kv("lw_lorentz", tensor(s.lw_lorentz));
        if (s.g_strain.given()) kv("g_strain", tensor(s.g_strain));
        if (s.theta_code) kv("theta_code", std::to_string(*s.theta_code));
        if (s.phi_points) kv("phi_points", std::to_string(*s.phi_points));
        for (std::size_t n = 0; n < s.nuclei.size(); ++n) {
            const Nucleus& u = s.nuclei[n];
            o += "\n[[species.nucleus]]\n";
            // A nucleus defaults to its isotope as its name, or else to "n" and its 1-based
            // position in the species; the third nucleus with no isotope defaults to "n3".
            if (named(u.lines, u.name, u.isotope.empty() ? std::string("n") + std::to_string(n + 1) : u.isotope)) kv("name", quote(u.name));
            if (!u.isotope.empty()) kv("isotope", quote(u.isotope));
            if (u.spin) kv("spin", num(*u.spin));
            if (u.count != 1) kv("count", std::to_string(u.count));
            kv("A", tensor(u.A));
            if (u.Q != 0) kv("Q", num(u.Q));
            if (u.A_strain.given()) kv("A_strain", tensor(u.A_strain));
            if (u.lw_m[0] != 0 || u.lw_m[1] != 0) kv("lw_m", std::string("[") + num(u.lw_m[0]) + ", " + num(u.lw_m[1]) + "]");
        }
    }
    if (!m.vary.empty()) {
        o += "\n[vary]\n";
        for (const Vary& v : m.vary)
            kv(quote(v.path), v.bounds ? std::string("[") + num((*v.bounds)[0]) + ", " + num((*v.bounds)[1]) + "]" : "true");
    }
    if (!m.tie.empty()) {
        o += "\n[tie]\n";
        for (const Tie& t : m.tie) kv(quote(t.path), quote(t.expression));
    }
    const Fit& f = m.fit;
    // The [fit] table is written only when at least one setting differs from its unset state.
    if (f.seed || f.search != powderfit::Search::None || f.starts || f.method || f.max_iterations || f.restarts || f.tolerance) {
        o += "\n[fit]\n";
        if (f.seed) kv("seed", std::to_string(*f.seed));
        if (f.search != powderfit::Search::None) kv("search", quote(std::string(toWord(f.search))));
        if (f.starts) kv("starts", std::to_string(*f.starts));
        if (f.method) kv("method", quote(*f.method));
        if (f.max_iterations) kv("max_iterations", std::to_string(*f.max_iterations));
        if (f.restarts) kv("restarts", std::to_string(*f.restarts));
        if (f.tolerance) kv("tolerance", num(*f.tolerance));
    }
    return o;
}

// The whole text is built before the output file is opened, and commit follows only after raw has
// taken all of it.
void writeModel(const Model& m, const std::string& path) {
    OutFile out(path);
    out.raw(modelText(m));
    out.commit();
}

}  // namespace pf::mf
