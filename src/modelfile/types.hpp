#pragma once
// The model file in memory: the spectra and species of a model TOML file, as
// written, before anything is resolved.
//
// Every value remembers the line it came from, so that a check made after
// reading (a path in [vary], a species the engine cannot simulate) can still
// name the line, and the form it was given in (a scalar, [perp, par] or
// [x, y, z]), so that parameter paths and the writer follow the user's form.
// Numbers are doubles; a parameter file's single-precision values pass
// through them unchanged (every float is a double, and its shortest text
// reads back as the same float).
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "powderfit/fit.hpp"

namespace pf::mf {

// A principal-value quantity: g, A, the strains and the widths.
struct Tensor {
    std::vector<double> v;  // 1 (scalar), 2 ([perp, par]) or 3 ([x, y, z]) values; empty: not given
    int line = 0;
    bool given() const { return !v.empty(); }
    int form() const { return static_cast<int>(v.size()); }
    double perp() const { return v.empty() ? 0 : v[0]; }
    double par() const { return v.empty() ? 0 : v.back(); }
    // Along x, y, z: a scalar everywhere, [perp, par] as [perp, perp, par].
    std::array<double, 3> xyz() const;
    bool allZero() const;
};

// The lines of the keys of one table, for messages ("key" -> line).
using Lines = std::map<std::string, int>;

struct Nucleus {
    std::string name;      // unique within the species; default: the isotope key or "nN"
    std::string isotope;   // "14N", "Cu", ... or "" with `spin`
    std::optional<double> spin;
    int count = 1;
    Tensor A, A_strain;
    double Q = 0;
    std::array<double, 2> lw_m{};  // b, c
    Lines lines;
    int line = 0;  // of its [[species.nucleus]] header
};

struct Species {
    std::string name;
    double weight = 1;
    Tensor g, lw_gauss, lw_lorentz, g_strain;
    std::optional<int> theta_code, phi_points;
    std::vector<Nucleus> nuclei;
    Lines lines;
    int line = 0;
};

struct Spectrum {
    std::string name;
    double frequency = 0;
    std::optional<std::array<double, 2>> field;  // first and last point (G)
    std::optional<double> centre, sweep;         // the parameter file's axis, instead of `field`
    std::optional<int> points;
    std::optional<double> noise;
    // Field ranges without signal whose scatter about a straight line per
    // range is the noise (instead of the DER_SNR estimate); empty: none.
    std::vector<std::array<double, 2>> noise_window;
    int harmonic = 1;
    double modulation = 0, phase = 0, offset = 0;
    std::string measured;  // as written (relative to the model file)
    std::string background;  // a measured background trace, as written; subtracted with a fitted amplitude
    int baseline = -1;     // -1: none
    powderfit::Scale scale = powderfit::Scale::Lsq;
    std::vector<std::array<double, 2>> mask;
    Lines lines;
    int line = 0;
};

// A parameter of [vary]: bounds, or none (true: unbounded).
struct Vary {
    std::string path;
    std::optional<std::array<double, 2>> bounds;
    int line = 0;
};

struct Tie {
    std::string path, expression;
    int line = 0;
};

struct Fit {
    std::optional<std::uint32_t> seed;
    powderfit::Search search = powderfit::Search::None;
    std::optional<int> starts;
    // "simplex" or "lm"; unset: the fit's default for model files (the
    // global search refined by Levenberg-Marquardt).
    std::optional<std::string> method;
    // A parameter file's own fit settings, kept so that nothing is lost.
    std::optional<int> max_iterations, restarts;
    std::optional<double> tolerance;
    Lines lines;
};

struct Model {
    std::vector<Spectrum> spectra;
    std::vector<Species> species;
    std::vector<Vary> vary;
    std::vector<Tie> tie;
    Fit fit;
    std::string file;  // the file it was read from ("" when built in memory)
};

// The model file's own limits (the parameter file's are 128 to 512 points).
constexpr int MIN_POINTS = 2, MAX_POINTS = 65536;
constexpr int MAX_COUNT = 1000;  // equivalent nuclei of one entry

}  // namespace pf::mf
