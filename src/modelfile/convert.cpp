// The parameter file as a model file and back, and the engine's view of a
// model.  The way back writes the parameter file's stored values exactly as
// its reader would from the same numbers (single precision, g as
// (g - 2) * 100 of the float g), so the parameter file's simulation runs on
// the same bits.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "modelfile/isotopes.hpp"
#include "modelfile/modelfile.hpp"

namespace pf::mf {

namespace {

// Removes trailing spaces only; leading spaces stay. An empty string, or one of only spaces, gives
// "" because find_last_not_of then returns npos.
std::string trimmed(const std::string& s) {
    const auto e = s.find_last_not_of(' ');
    return e == std::string::npos ? "" : s.substr(0, e + 1);
}

// A stored single-precision value as the double of its shortest decimal
// text: written back as that short text, and read back to the same float.
double dec(float f) {
    // std::to_chars with no precision writes the shortest text that parses back to the same float,
    // and strtod turns that text into the nearest double. For example, 0.1f gives the text "0.1"
    // and so the double 0.1, not the float's exact widening 0.100000001490116. 32 bytes hold any
    // such float text.
    char b[32];
    const auto r = std::to_chars(b, b + sizeof b, f);
    return std::strtod(std::string(b, r.ptr).c_str(), nullptr);
}

// A tensor written as a scalar when every given value is the same.
Tensor compact(std::vector<double> v) {
    Tensor t;
    // Equal values collapse to one, so {2.0023, 2.0023} becomes the scalar {2.0023}. An unequal
    // pair stays as two values, which ofTensor in paths.cpp reads as _perp then _par. An empty
    // vector also passes all_of, and resize then leaves it as one 0.0.
    if (std::all_of(v.begin(), v.end(), [&](double x) { return x == v[0]; })) v.resize(1);
    t.v = std::move(v);
    return t;
}

// The parameter path of a flagged column of species s.
std::string flagPath(const Species& sp, int c) {
    // Maps an axis to a path by the tensor's form. Form 1 gives the bare base. Form 2 gives _perp
    // for x, _par for z, and "" for y, since an axial tensor has no separate y value. Form 3 gives
    // _x, _y and _z. An empty result makes the caller drop the flag.
    auto byForm = [](const Tensor& t, const std::string& base, int axis) -> std::string {  // axis 0 x, 1 y, 2 z
        if (t.form() == 1) return base;
        if (t.form() == 2) return axis == 1 ? "" : base + (axis == 0 ? "_perp" : "_par");
        return base + (axis == 0 ? "_x" : axis == 1 ? "_y" : "_z");
    };
    // The flagged width belongs to whichever line shape was given. fromParameterModel fills
    // exactly one of the two from ILSHAPE, so the other is empty.
    const std::string& lwName = sp.lw_lorentz.given() ? "lw_lorentz" : "lw_gauss";
    const Tensor& lw = sp.lw_lorentz.given() ? sp.lw_lorentz : sp.lw_gauss;
    std::string name;
    // Columns follow the parameter file: 1 weight, 2 the peak-to-peak width (the _par value), 3
    // the perpendicular width, 4 to 6 g x, y, z.
    if (c == 1) name = "weight";
    else if (c == 2) name = lw.form() == 1 ? lwName : lwName + "_par";
    else if (c == 3) name = lw.form() == 1 ? lwName : lwName + "_perp";
    else if (c <= 6) name = byForm(sp.g, "g", c - 4);
    else {
        // Columns from 7 on come four per nucleus: A x, A y, A z, Q. For example, c = 13 gives n =
        // 1 (the second nucleus) and j = 2 (A z).
        const int n = (c - 7) / 4, j = (c - 7) % 4;
        const Nucleus& u = sp.nuclei[static_cast<std::size_t>(n)];
        const std::string a = j == 3 ? "Q" : byForm(u.A, "A", j);
        // Nucleus paths have three parts, such as "1.n2.A_z", or "1.n2.A" when A is a scalar.
        return a.empty() ? "" : sp.name + "." + u.name + "." + a;
    }
    // Species paths have two parts, such as "1.g_perp" or "1.weight".
    return name.empty() ? "" : sp.name + "." + name;
}

}  // namespace

// Builds one spectrum named "1" and one species per parameter-file species. Every stored float
// passes through dec, so the written model file holds short decimals that read back to the same
// floats.
Model fromParameterModel(const pf::Model& p) {
    Model m;
    Spectrum s;
    s.name = "1";
    s.frequency = dec(p.FREQ);
    s.centre = dec(p.HCENT);
    s.sweep = dec(p.HSWEEP);
    s.points = p.NPTS;
    // readpar stores IHARM 1 for harmonic 2 and 0 for harmonic 1; this reverses that.
    s.harmonic = p.IHARM == 1 ? 2 : 1;
    // The measured file is named only when the load flag is set; otherwise the spectrum's measured
    // field keeps the value a new Spectrum has.
    if (p.ILOAD == 1) s.measured = trimmed(p.EXPFILE);
    m.spectra.push_back(s);
    m.fit.max_iterations = p.MAXIT;
    m.fit.restarts = p.NRESTART;
    // A tolerance that is NaN, infinite, zero or negative is not carried over, so the fit keeps
    // the tolerance a new Model has.
    if (std::isfinite(p.FTOL) && p.FTOL > 0) m.fit.tolerance = dec(p.FTOL);
    // The min here and the clamp on nuclei below keep every index within the parameter arrays,
    // whatever NSPEC and NNUC hold.
    for (int k = 1; k <= std::min(p.NSPEC, pf::MAXSPEC); ++k) {
        Species sp;
        sp.name = std::to_string(k);
        sp.weight = dec(p.X(k, 1));
        const int nn = std::clamp(p.NNUC(k), 0, pf::MAXNUC);
        // The simulation's own tests: g_y > 0, or any A_y > 0, makes the species rhombic.
        const float GY = pf::storedToG(p.X(k, 5));
        bool rhombic = GY > 0;
        for (int n = 1; n <= nn; ++n) rhombic = rhombic || p.X(k, pf::nucCol(n, 2)) > 0;
        // g x and g z come back from their stored form through gForStored. An axial species,
        // marked by g y of 0 or less, takes g x as its g y.
        const double gx = dec(pf::gForStored(p.X(k, 4))), gz = dec(pf::gForStored(p.X(k, 6)));
        const double gy = GY > 0 ? dec(pf::gForStored(p.X(k, 5))) : gx;
        // A rhombic species keeps all three g values. Otherwise compact gives one value when g x
        // equals g z, else a perp/par pair.
        if (rhombic) sp.g.v = {gx, gy, gz};
        else sp.g = compact({gx, gz});
        // Only the squares of the widths enter; a perpendicular width of 0 is the parallel one.
        const double pp = dec(std::fabs(p.X(k, 2))), perp = p.X(k, 3) == 0 ? pp : dec(std::fabs(p.X(k, 3)));
        (p.ILSHAPE(k) > 0 ? sp.lw_lorentz : sp.lw_gauss) = compact({perp, pp});
        sp.theta_code = p.ITHETA(k);
        if (rhombic) sp.phi_points = p.NPHI(k);
        for (int n = 1; n <= nn; ++n) {
            Nucleus u;
            u.name = std::string("n") + std::to_string(n);
            // ISPIN2 holds twice the spin, so 3 gives a spin of 1.5.
            u.spin = p.ISPIN2(k, n) / 2.0;
            const double ax = dec(p.X(k, pf::nucCol(n, 1))), ay = dec(p.X(k, pf::nucCol(n, 2))), az = dec(p.X(k, pf::nucCol(n, 3)));
            // In a rhombic species every nucleus gets three A values. An A y of 0 or less is
            // replaced by A x, as the parameter file reads it.
            if (rhombic) u.A.v = {ax, ay > 0 ? ay : ax, az};
            else u.A = compact({ax, az});
            u.Q = dec(p.X(k, pf::nucCol(n, 4)));
            sp.nuclei.push_back(u);
        }
        // Only flags equal to 1 become [vary] entries. A path that byForm drops, such as the y of
        // an axial tensor, is skipped. A duplicate is added once: columns 2 and 3 both give
        // "1.lw_gauss" when the two widths collapsed to a scalar.
        for (int c = 1; c <= 6 + 4 * nn; ++c) {
            if (p.IFIT(k, c) != 1) continue;
            const std::string path = flagPath(sp, c);
            if (path.empty() || std::any_of(m.vary.begin(), m.vary.end(), [&](const Vary& v) { return v.path == path; }))
                continue;
            m.vary.push_back({path, std::nullopt, 0});
        }
        m.species.push_back(sp);
    }
    return m;
}

// Checks, in order, for anything the parameter file cannot express and returns the first reason
// through `why`. On success it sets every field the simulation reads, with MAXIT 500 and NRESTART
// 1, the reader's defaults.
std::optional<pf::Model> toParameterModel(const Model& m, std::size_t k, std::string* why) {
    auto no = [&](const std::string& reason) -> std::optional<pf::Model> {
        if (why) *why = reason;
        return std::nullopt;
    };
    const Spectrum& s = m.spectra.at(k);
    if (!s.centre || !s.sweep) return no("spectrum \"" + s.name + "\" gives no centre and sweep");
    if (*s.points < 128 || *s.points > 512) return no("spectrum \"" + s.name + "\" has not 128 to 512 points");
    if (s.harmonic == 0) return no("spectrum \"" + s.name + "\" asks for the absorption (harmonic 0)");
    if (s.modulation != 0 || s.phase != 0 || s.offset != 0)
        return no("spectrum \"" + s.name + "\" has a modulation, phase or offset");
    if (m.species.size() > static_cast<std::size_t>(pf::MAXSPEC)) return no("more than 7 species");
    pf::Model p;
    p.FREQ = static_cast<float>(s.frequency);
    p.HCENT = static_cast<float>(*s.centre);
    p.HSWEEP = static_cast<float>(*s.sweep);
    p.NPTS = *s.points;
    // The inverse of fromParameterModel's mapping: harmonic 2 gives IHARM 1, and harmonic 1 gives
    // 0.
    p.IHARM = s.harmonic == 2 ? 1 : 0;
    p.MAXIT = 500;
    p.NRESTART = 1;
    p.NSPEC = static_cast<std::int32_t>(m.species.size());
    for (std::size_t i = 0; i < m.species.size(); ++i) {
        const Species& sp = m.species[i];
        const int q = static_cast<int>(i) + 1;
        const std::string who = "species \"" + sp.name + "\"";
        if (!sp.theta_code) return no(who + " has no theta_code");
        // One ILSHAPE per species cannot hold both a Gaussian and a Lorentzian width, so a species
        // with both nonzero is refused.
        const bool gauss = !sp.lw_gauss.allZero(), lorentz = !sp.lw_lorentz.allZero();
        if (gauss && lorentz) return no(who + " has a Voigt line");
        if (!sp.g_strain.allZero()) return no(who + " has a g strain");
        int nuclei = 0;
        // Each model nucleus expands into `count` parameter-file nuclei. Entries with counts 4 and
        // 2, for example, give 6, which is refused when it exceeds MAXNUC.
        for (const Nucleus& u : sp.nuclei) nuclei += u.count;
        if (nuclei > pf::MAXNUC) return no(who + " has more than 5 nuclei");
        bool rhombic = sp.g.form() == 3;
        for (const Nucleus& u : sp.nuclei) rhombic = rhombic || u.A.form() == 3;
        if (rhombic && nuclei > 2) return no(who + " is rhombic with more than 2 nuclei");
        p.ITHETA(q) = *sp.theta_code;
        p.NPHI(q) = sp.phi_points.value_or(0);
        p.ILSHAPE(q) = lorentz ? 1 : 0;
        p.NNUC(q) = nuclei;
        const Tensor& lw = lorentz ? sp.lw_lorentz : sp.lw_gauss;
        p.X(q, 1) = static_cast<float>(sp.weight);
        p.X(q, 2) = static_cast<float>(lw.par());
        // A scalar width stores 0 as the perpendicular width, which fromParameterModel reads back
        // as equal to the parallel one.
        p.X(q, 3) = lw.form() == 1 ? 0.0f : static_cast<float>(lw.perp());
        const auto g = sp.g.xyz();
        p.X(q, 4) = pf::gToStored(static_cast<float>(g[0]));
        // A g_y of 0 is the parameter file's mark of an axial g tensor.
        p.X(q, 5) = pf::gToStored(sp.g.form() == 3 ? static_cast<float>(g[1]) : 0.0f);
        p.X(q, 6) = pf::gToStored(static_cast<float>(g[2]));
        // Recomputes the symmetry the way the parameter file would from the stored floats: g y
        // above 0 after the round trip through storage, or any stored A y above 0.
        bool legacyRhombic = pf::storedToG(p.X(q, 5)) > 0;
        int n = 0;
        for (const Nucleus& u : sp.nuclei) {
            if (!u.A_strain.allZero() || u.lw_m[0] != 0 || u.lw_m[1] != 0) return no(who + " has an A strain or lw_m");
            double spin = u.spin.value_or(0);
            if (!u.isotope.empty()) {
                std::string w;
                const auto iso = isotopesOf(u.isotope, w);
                // The parameter file keeps one spin per nucleus, so only a key giving exactly one
                // isotope of abundance 1 passes. A mass-number key always does. An element key
                // passes only when its single magnetic isotope has abundance exactly 1.
                if (iso.size() != 1 || iso[0].abundance != 1.0) return no(who + " has an isotope mixture");
                spin = iso[0].spin;
            }
            const auto a = u.A.xyz();
            const float ay = u.A.form() == 3 ? static_cast<float>(a[1]) : 0.0f;
            // The parameter file takes an A_y of 0 or less as A_x.
            if (u.A.form() == 3 && !(ay > 0) && a[1] != a[0]) return no(who + " has an A_y of 0 or less");
            for (int c = 0; c < u.count; ++c) {
                ++n;
                if (!rhombic && n <= 3 && spin > 9.5) return no(who + " has a spin above 9.5 among its first three nuclei");
                p.ISPIN2(q, n) = pf::spinToIspin2(static_cast<float>(spin));
                p.X(q, pf::nucCol(n, 1)) = static_cast<float>(a[0]);
                p.X(q, pf::nucCol(n, 2)) = ay;
                p.X(q, pf::nucCol(n, 3)) = static_cast<float>(a[2]);
                p.X(q, pf::nucCol(n, 4)) = static_cast<float>(u.Q);
                legacyRhombic = legacyRhombic || ay > 0;
            }
        }
        // If the stored values would lead the reader to the other symmetry, the round trip would
        // not simulate the same, so the model is refused.
        if (legacyRhombic != rhombic) return no(who + ": the parameter file would read its symmetry otherwise");
    }
    return p;
}

// Builds engine species in model order, with one engine nucleus per model nucleus; `count` is
// carried over, not expanded. refreshEngine in paths.cpp later overwrites values in place by
// index, so it relies on this same order and these sizes.
std::vector<engine::Species> engineSpecies(const Model& m) {
    std::vector<engine::Species> r;
    for (const Species& sp : m.species) {
        engine::Species e;
        e.weight = sp.weight;
        e.g = sp.g.xyz();
        // A species is axial only when g and every nucleus's A have fewer than three values.
        e.axial = sp.g.form() < 3;
        e.lw_gauss = {sp.lw_gauss.perp(), sp.lw_gauss.par()};
        e.lw_lorentz = {sp.lw_lorentz.perp(), sp.lw_lorentz.par()};
        e.g_strain = sp.g_strain.xyz();
        e.theta_code = sp.theta_code.value_or(-1);
        e.phi_points = sp.phi_points.value_or(0);
        for (const Nucleus& u : sp.nuclei) {
            engine::Nucleus n;
            if (!u.isotope.empty()) {
                std::string why;
                n.isotopes = isotopesOf(u.isotope, why);
            } else {
                // Without an isotope key the nucleus is one isotope of the given spin, with g
                // ratio and abundance 1. u.spin is dereferenced here, so it must be set.
                n.isotopes = {engine::Isotope{*u.spin, 1.0, 1.0}};
            }
            n.count = u.count;
            n.A = u.A.xyz();
            n.axialA = u.A.form() < 3;
            e.axial = e.axial && n.axialA;
            n.Q = u.Q;
            n.A_strain = u.A_strain.xyz();
            n.lw_m_b = u.lw_m[0];
            n.lw_m_c = u.lw_m[1];
            e.nuclei.push_back(n);
        }
        r.push_back(e);
    }
    return r;
}

// With centre and sweep, the fields come from the parameter file's own field axis at points 1 to
// n. Otherwise a [a, b] field range is spaced linearly, with the last point set exactly to b. For
// example, a = 300, b = 400, n = 5 gives 300, 325, 350, 375, 400. When n = 1, the i == n - 1 test
// gives just b, before any division by zero.
std::vector<double> axisOf(const Spectrum& s) {
    std::vector<double> f;
    if (!s.points) return f;
    const int n = *s.points;
    f.reserve(static_cast<std::size_t>(n));
    if (s.centre && s.sweep) {
        const pf::FieldAxis a = pf::fieldAxis(static_cast<float>(*s.centre), static_cast<float>(*s.sweep), n);
        for (int i = 1; i <= n; ++i) f.push_back(a.at(i));
    } else if (s.field) {
        const double a = (*s.field)[0], b = (*s.field)[1];
        for (int i = 0; i < n; ++i) f.push_back(i == n - 1 ? b : a + (b - a) * i / (n - 1));
    }
    return f;
}

engine::Spectrum engineSpectrum(const Model& m, std::size_t k, const std::vector<double>& field) {
    const Spectrum& s = m.spectra.at(k);
    engine::Spectrum e;
    e.frequency = s.frequency;
    // An empty `field` means the spectrum's own axis.
    e.field = field.empty() ? axisOf(s) : field;
    e.harmonic = s.harmonic;
    e.modulation = s.modulation;
    e.phase = s.phase;
    e.offset = s.offset;
    return e;
}

}  // namespace pf::mf
