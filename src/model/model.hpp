#pragma once
#include <array>
#include <cassert>
#include <cstdint>
#include <string>

namespace pf {

constexpr int MAXSPEC = 7;   // radical species
constexpr int MAXNUC = 5;    // nuclei per species
constexpr int MAXPAR = 27;   // parameter columns per species
constexpr int MAXPTS = 524;  // values in each spectrum array
constexpr int NAMELEN = 128; // characters of a file name

// Theta range of a theta grid code: first and last position of its block.
struct ThetaRange {
    int NO, MO;
};
ThetaRange thetaRange(int itheta);

// Position of parameter m of species s in the species-fastest table (1-based).
constexpr int parPos(int s, int m) { return s + MAXSPEC * (m - 1); }
// Column of value j (1..4) of nucleus n (1..5).
constexpr int nucCol(int n, int j) { return 6 + 4 * (n - 1) + j; }
// g value to its stored form and back.
float gToStored(float g);
float storedToG(float stored);
// The g value whose stored form is exactly `stored` (storedToG when it maps
// back; not every stored value comes from a g: then the nearest).
float gForStored(float stored);
// Twice the nuclear spin, truncated toward zero.
std::int32_t spinToIspin2(float spin);

// Resonance field in gauss of g = 1 per MHz of microwave frequency (h / mu_B):
// a line of g sits at FREQ * 1000 * FIELD_PER_MHZ / g.
constexpr double FIELD_PER_MHZ = 0.7144844;

// The simulation's field axis: point i (1-based) lies at start + (i - 1) * step,
// with start = HCENT - HSWEEP / 2 and step = HSWEEP / NPTS, each rounded to
// single precision, so the last point lies one step below the end of the sweep.
struct FieldAxis {
    float start, step;
    float at(int i) const { return static_cast<float>(start + (i - 1) * static_cast<double>(step)); }
};
FieldAxis fieldAxis(float HCENT, float HSWEEP, std::int32_t NPTS);

std::string blankName(std::string_view s = {});  // 128-character blank-padded name
// Why a file name does not fit a name of the model ("" when it does): more
// than NAMELEN characters before its trailing blanks, or a NUL byte.  `what`
// says which name ("simulation file name").
std::string nameProblem(std::string_view s, std::string_view what);

// The whole state of one run.  Tables are 1-based through their accessors and
// stored with the species index running fastest.
struct Model {
    // Run settings
    float FREQ = 0, HCENT = 0, HSWEEP = 0, FTOL = 0;
    std::int32_t NPTS = 0, IHARM = 0, NSPEC = 0, ILOAD = 0, IOPT = 0, MAXIT = 0, NRESTART = 0, NCALC = 0;

    // Per-species settings
    std::array<std::int32_t, MAXSPEC> ITHETA_{}, NPHI_{}, ILSHAPE_{}, NNUC_{};
    std::array<std::int32_t, MAXSPEC * MAXNUC> ISPIN2_{};

    // Parameters and fit flags
    std::array<float, MAXSPEC * MAXPAR> X_{};
    std::array<std::int32_t, MAXSPEC * MAXPAR> IFIT_{};

    // Spectra
    std::array<float, MAXPTS> YSIM_{}, YEXP_{}, HFIELD_{};
    std::array<float, MAXSPEC * MAXPTS> YSPEC_{};

    // File names, 128 characters each
    std::string PARFILE = blankName(), EXPFILE = blankName(), SIMFILE = blankName(), PRTFILE = blankName();

    // Evaluations of the fit whose simulation was zero at every point (bad
    // points the simplex moves away from).
    std::int32_t NNOSPEC = 0;

    // State of the fit's uniform generator
    std::uint32_t IRSTATE = 0;
    std::uint32_t ISEED = 0;  // the seed it last started from

    std::int32_t& ITHETA(int s) { return ITHETA_[idx(s, MAXSPEC)]; }
    std::int32_t& NPHI(int s) { return NPHI_[idx(s, MAXSPEC)]; }
    std::int32_t& ILSHAPE(int s) { return ILSHAPE_[idx(s, MAXSPEC)]; }
    std::int32_t& NNUC(int s) { return NNUC_[idx(s, MAXSPEC)]; }
    std::int32_t& ISPIN2(int s, int n) { return ISPIN2_[idx2(s, n, MAXNUC)]; }
    float& X(int s, int m) { return X_[idx2(s, m, MAXPAR)]; }
    std::int32_t& IFIT(int s, int m) { return IFIT_[idx2(s, m, MAXPAR)]; }
    float& YSIM(int i) { return YSIM_[idx(i, MAXPTS)]; }
    float& YEXP(int i) { return YEXP_[idx(i, MAXPTS)]; }
    float& HFIELD(int i) { return HFIELD_[idx(i, MAXPTS)]; }
    float& YSPEC(int s, int i) { return YSPEC_[idx2(s, i, MAXPTS)]; }

    // The same tables and spectra read through a const model (a report, the
    // simulation file, a copy, the library's getters): the entries by value,
    // at the same places.
    std::int32_t ITHETA(int s) const { return ITHETA_[idx(s, MAXSPEC)]; }
    std::int32_t NPHI(int s) const { return NPHI_[idx(s, MAXSPEC)]; }
    std::int32_t ILSHAPE(int s) const { return ILSHAPE_[idx(s, MAXSPEC)]; }
    std::int32_t NNUC(int s) const { return NNUC_[idx(s, MAXSPEC)]; }
    std::int32_t ISPIN2(int s, int n) const { return ISPIN2_[idx2(s, n, MAXNUC)]; }
    float X(int s, int m) const { return X_[idx2(s, m, MAXPAR)]; }
    std::int32_t IFIT(int s, int m) const { return IFIT_[idx2(s, m, MAXPAR)]; }
    float YSIM(int i) const { return YSIM_[idx(i, MAXPTS)]; }
    float YEXP(int i) const { return YEXP_[idx(i, MAXPTS)]; }
    float HFIELD(int i) const { return HFIELD_[idx(i, MAXPTS)]; }
    float YSPEC(int s, int i) const { return YSPEC_[idx2(s, i, MAXPTS)]; }

private:
    static int idx(int i, int n) {
        assert(i >= 1 && i <= n);
        (void)n;
        return i - 1;
    }
    static int idx2(int s, int j, int n) {
        assert(s >= 1 && s <= MAXSPEC && j >= 1 && j <= n);
        (void)n;
        return (s - 1) + MAXSPEC * (j - 1);
    }
};

}  // namespace pf
