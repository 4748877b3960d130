#pragma once
// What a fit is given besides the model: the clock it reads (date, seconds
// and the seed of its generator, each replaceable), and the extras of a fit
// for real spectra.
//
// The extras are opt-in: a polynomial baseline and a least-squares amplitude
// solved at every evaluation, field ranges left out of the comparison, bounds
// on the fitted parameters, a global search for starting points and the
// minimiser.  All unset, the fit is the plain one of the parameter file.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace powderfit {

struct Date {
    int year, month, day;
};

// The local clock as the fit sees it; tests replace its parts.
struct Clock {
    std::function<double()> seconds;    // seconds of a steady clock (the fit time is a difference)
    std::function<int()> hundredths;    // hundredths of the current second, 0..99
    std::function<Date()> date;         // local calendar date
    std::optional<std::uint32_t> seed;  // fixed generator seed instead of the clock
    static Clock system();
};

// How the simulation is put on the measured spectrum's scale.
enum class Scale {
    Max,  // "max": both spectra at their largest magnitude (400 in the parameter file)
    Lsq,  // "lsq": the amplitude solved by linear least squares
};

// The global search for starting points of a fit.
enum class Search {
    None,    // "none": from the start values only
    Grid,    // "grid": a regular (or Sobol') set of points in the bounds
    Random,  // "random": a Latin hypercube in the bounds
};

// The words of these values as files, reports and messages spell them,
// and back.  toWord never fails; fromWord<Scale> and fromWord<Search> take
// exactly those words and throw a ValueError for any other, with the
// message the front ends show ('scale must be "max" or "lsq", not "auto"').
std::string_view toWord(Scale s);
std::string_view toWord(Search s);
template <class E>
E fromWord(std::string_view word);
template <>
Scale fromWord<Scale>(std::string_view word);
template <>
Search fromWord<Search>(std::string_view word);

// The extras of a fit, in the user's units (fields and widths in gauss, g as g).
struct FitExtras {
    int baseline = -1;                                    // polynomial order 0..3; -1 none
    Scale scale = Scale::Max;                             // Max: both spectra at 400; Lsq: amplitude solved
    std::vector<std::array<double, 2>> mask;              // field ranges [lo, hi] left out
    std::map<std::string, std::array<double, 2>> bounds;  // "1.lw_pp", "1.n1.A_z" -> [lo, hi] (+-inf: one-sided)
    Search search = Search::None;
    int starts = 0;                                       // points of the global search; 0: by the parameter count
    std::string method = "simplex";                       // "simplex" or "lm" (Levenberg-Marquardt)
    bool any() const;  // something other than the plain fit
};

// What ran in a fit with extras, for the reports.
struct FitRun {
    std::string method = "simplex";  // "simplex" or "lm"
    Search search = Search::None;
    int starts = 0;                  // points of the global search
    int refined = 0;                 // of them refined
    int inBestBasin = 0;             // refined ones that ended within 1 % of the best error
};

// The seed of a fit that is named but given no seed (a batch row): FNV-1a of
// the name's bytes, kept to 31 bits, so that reruns fit with the same seed.
std::uint32_t seedFromName(std::string_view name);

// Reads a fit options file (TOML): top-level keys baseline, scale, mask,
// search, starts, method and a [bounds] table.  A file that cannot be read,
// bad TOML, an unknown key or a bad value is a FileError
// ("*ERR* FILE: line N: key ...").
FitExtras readFitOptions(const std::string& path);
// The same from text (name is used in the messages).
FitExtras parseFitOptions(const std::string& text, const std::string& name);

}  // namespace powderfit
