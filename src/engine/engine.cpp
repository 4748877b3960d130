// What the model-file engine refuses, and the sum over species (the average
// of one species is in powder.cpp).
#include "engine/engine.hpp"
#include "engine/nuclei.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace pf::engine {

namespace {

// Accepts spins from 0 to 50 whose double is a whole number: 1.5 passes (twice is 3), 1.3 does
// not.
bool halfInteger(double spin) {
    const double twice = 2.0 * spin;
    return spin >= 0 && spin <= 50 && twice == std::round(twice);
}

bool finite(const Principal& p) {
    return std::all_of(p.begin(), p.end(), [](double v) { return std::isfinite(v); });
}

// The smallest pp width of the [perp, par] form over the sphere.
double smallest(const Width& w) { return std::min(std::abs(w.perp), std::abs(w.par)); }

}  // namespace

// Returns the first rule that the spectrum or species breaks, as a message, or an empty string
// when all rules hold. Comparisons are written as !(x > 0) or !(x >= 0) so that NaN fails them
// too.
std::string problem(const Spectrum& spectrum, const Species& species) {
    const std::vector<double>& f = spectrum.field;
    if (f.size() < 2) return "a spectrum needs at least 2 field points";
    for (size_t i = 0; i < f.size(); ++i)
        if (!std::isfinite(f[i]) || (i > 0 && !(f[i] > f[i - 1]))) return "the field points must rise";
    if (!(spectrum.frequency > 0) || !std::isfinite(spectrum.frequency)) return "the frequency must be positive";
    if (spectrum.harmonic < 0 || spectrum.harmonic > 2) return "the harmonic must be 0, 1 or 2";
    if (!(spectrum.modulation >= 0) || !std::isfinite(spectrum.phase) || !std::isfinite(spectrum.offset))
        return "modulation, phase and offset must be finite (modulation >= 0)";
    if (!std::isfinite(species.weight)) return "the weight must be finite";
    for (double g : species.g)
        if (!(g > 0) || !std::isfinite(g)) return "g values must be positive";
    const Width& G = species.lw_gauss;
    const Width& L = species.lw_lorentz;
    for (double w : {G.perp, G.par, L.perp, L.par})
        if (!(w >= 0) || !std::isfinite(w)) return "line widths must not be negative";
    // Some width must be positive at every orientation: along z (par) and in the plane (perp).
    if (!(G.par > 0 || L.par > 0) || !(G.perp > 0 || L.perp > 0))
        return "no positive line width at some orientation (lw_gauss or lw_lorentz, perp and par)";
    if (!finite(species.g_strain) ||
        std::any_of(species.g_strain.begin(), species.g_strain.end(), [](double v) { return v < 0; }))
        return "g_strain must not be negative";
    double lwm = 0;  // the most negative sum of b M + c M^2 over the entries' total projections
    for (size_t n = 0; n < species.nuclei.size(); ++n) {
        const Nucleus& nuc = species.nuclei[n];
        if (nuc.count < 1) return "nucleus " + std::to_string(n + 1) + ": count must be at least 1";
        if (!finite(nuc.A) || !finite(nuc.A_strain) || !std::isfinite(nuc.Q))
            return "nucleus " + std::to_string(n + 1) + ": A, A_strain and Q must be finite";
        if (std::any_of(nuc.A_strain.begin(), nuc.A_strain.end(), [](double v) { return v < 0; }))
            return "nucleus " + std::to_string(n + 1) + ": A_strain must not be negative";
        if (!(std::abs(nuc.strain_correlation) <= 1))
            return "nucleus " + std::to_string(n + 1) + ": strain_correlation must be -1 to 1";
        if (nuc.isotopes.empty()) return "nucleus " + std::to_string(n + 1) + ": no isotope";
        double sum = 0, maxSpin = 0;
        for (const Isotope& iso : nuc.isotopes) {
            if (!halfInteger(iso.spin))
                return "nucleus " + std::to_string(n + 1) + ": spin must be a multiple of 1/2 (0 to 50)";
            if (!(iso.abundance >= 0 && iso.abundance <= 1) || !std::isfinite(iso.scale))
                return "nucleus " + std::to_string(n + 1) + ": abundance must be 0 to 1, scale finite";
            sum += iso.abundance;
            maxSpin = std::max(maxSpin, iso.spin);
        }
        if (sum > 1.0 + 1e-9) return "nucleus " + std::to_string(n + 1) + ": abundances sum to more than 1";
        double least = 0;
        // M steps by 1/2 across the total projection of count nuclei of the largest spin, with 0
        // kept as a candidate; the 1e-9 keeps the top end. Count 2, spin 1/2, b 0.4 and c 0 give M
        // from -1 to 1 and least -0.4.
        for (double M = -nuc.count * maxSpin; M <= nuc.count * maxSpin + 1e-9; M += 0.5)
            least = std::min(least, nuc.lw_m_b * M + nuc.lw_m_c * M * M);
        lwm += least;
    }
    const bool lorentz = L.perp > 0 || L.par > 0;
    // The most negative total shift is tested against the narrower of perp and par: the Lorentzian
    // widths when any is positive, otherwise the Gaussian ones. Lorentz perp 0.5 and par 0.8 with
    // lwm -0.6 is refused.
    const double base = lorentz ? smallest(L) : smallest(G);
    if (lwm < 0 && base + lwm <= 0)
        return std::string("lw_m makes the ") + (lorentz ? "Lorentzian" : "Gaussian") +
               " width of some line zero or negative";
    bool axial = species.axial;
    // The species counts as axial only when it and every nucleus are axial; an empty nucleus list
    // leaves species.axial as it is.
    for (const Nucleus& nuc : species.nuclei) axial = axial && nuc.axialA;
    if (species.theta_code != -1 && !axial && species.phi_points == 0)
        return "a rhombic species on a theta_code grid needs phi_points";
    // The line-count bound is checked last, after every field it reads has passed.
    if (const double lines = lineCount(species.nuclei, axial ? 3 : 0); lines > kMaxLines) {
        char b[160];
        std::snprintf(b, sizeof b, "its nuclei give %.3g lines, more than the %.0f one species may have (give equivalent nuclei as one entry with count)",
                      lines, kMaxLines);
        return b;
    }
    return "";
}

// Each species adds its spectrum into out, which is zeroed first, so an empty species span gives
// all zeros.
void simulate(const Spectrum& spectrum, std::span<const Species> species, std::span<double> out) {
    // One species' spectrum at a time, in a buffer kept per thread: a fit's
    // repeated calls allocate nothing after the first.
    thread_local std::vector<double> work;
    // The buffer only grows; a shorter out uses only its front.
    if (work.size() < out.size()) work.resize(out.size());
    const std::span<double> one(work.data(), out.size());
    std::fill(out.begin(), out.end(), 0.0);
    for (const Species& s : species) {
        simulateSpecies(spectrum, s, one);
        for (size_t i = 0; i < out.size(); ++i) out[i] += one[i];
    }
}

}  // namespace pf::engine
