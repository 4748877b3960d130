// The powder engine of model files (see engine.hpp).  First version: the
// isotropic line only; the orientation average and the nuclei follow.
#include "engine/engine.hpp"

#include <cmath>
#include <numbers>

namespace pf::engine {

namespace {
constexpr double kFieldPerGHz = 714.4844;  // G per GHz at g = 1, the parameter file's constant
}

std::string problem(const Spectrum& spectrum, const Species& species) {
    if (spectrum.field.size() < 2) return "a spectrum needs at least 2 points";
    if (species.lw_gauss.perp <= 0 && species.lw_gauss.par <= 0 && species.lw_lorentz.perp <= 0 &&
        species.lw_lorentz.par <= 0)
        return "no positive line width";
    return "";
}

void simulateSpecies(const Spectrum& spectrum, const Species& species, std::span<double> out) {
    for (double& v : out) v = 0;
    const double gIso = (species.g[0] + species.g[1] + species.g[2]) / 3.0;
    const double res = kFieldPerGHz * spectrum.frequency / gIso + spectrum.offset;
    const double sigma = species.lw_gauss.par / 2.0;
    if (sigma <= 0) return;
    for (size_t i = 0; i < out.size(); ++i) {
        const double x = (spectrum.field[i] - res) / sigma;
        out[i] = species.weight * std::exp(-0.5 * x * x) / (sigma * std::sqrt(2.0 * std::numbers::pi));
    }
}

void simulate(const Spectrum& spectrum, std::span<const Species> species, std::span<double> out) {
    std::vector<double> one(out.size());
    for (double& v : out) v = 0;
    for (const Species& s : species) {
        simulateSpecies(spectrum, s, one);
        for (size_t i = 0; i < out.size(); ++i) out[i] += one[i];
    }
}

}  // namespace pf::engine
