#pragma once
// The powderfit library: one model of a run, and everything a front end does
// with it.
//
// A `powderfit::Model` holds what a parameter file holds (file names, run
// settings, species with their parameters, fit flags and nuclei) together with
// the measured spectrum and the working storage of the simulation and the fit.
// Every front end (the console program, the companion programs, Python, batch
// runs, the studio) reads, changes, simulates and fits through it, so all of
// them compute the same bits.
//
// Values are addressed by name, species (1-based) and nucleus (1-based; 0 for
// a species parameter), in the user's units: g as g, widths and couplings in
// gauss.  Parameter names: `intensity`, `lw_pp`, `lw_perp`, `g_x`, `g_y`,
// `g_z` per species; `A_x`, `A_y`, `A_z`, `Q` per nucleus.  Settings:
// `frequency` (GHz), `centre`, `sweep` (G), `points`, `harmonic` (1 or 2),
// `load`, `optimize` (0 or 1), `max_iterations`, `restarts`, `tolerance`,
// `species` (count); per species `theta_code`, `phi_points`, `line_shape`
// (1 Lorentzian, 0 Gaussian), `nuclei` (count); per nucleus `spin`.
//
// A change the parameter file reader would refuse or silently replace by a
// default (a value out of range, NaN, too many species or nuclei) is refused
// with a ValueError whose message names the allowed range.  Conditions found
// by the program (a spectrum that is zero everywhere, an inconsistent rhombic
// species) throw StopError, which carries the console records of the error
// stop; unreadable or malformed files throw FileError ("*ERR* ...").
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "powderfit/console.hpp"
#include "powderfit/errors.hpp"
#include "powderfit/fit.hpp"

namespace powderfit {

namespace detail {
struct ModelAccess;  // the library's own way to what stands behind a Model

// An owning pointer that passes its owner's constness on: through a const
// Model (or ModelFile) what stands behind it is read-only, so a const member
// cannot change it, which the thread rule on Model below relies on.
template <class T>
class Owned {
public:
    Owned() = default;
    explicit Owned(std::unique_ptr<T> p) noexcept : p_(std::move(p)) {}
    T& operator*() { return *p_; }
    const T& operator*() const { return *p_; }
    T* operator->() { return p_.get(); }
    const T* operator->() const { return p_.get(); }
    // Null after a move: the owner's assignment gives it a new object.
    const T* get() const { return p_.get(); }

private:
    std::unique_ptr<T> p_;
};
}  // namespace detail

// Which value: a name, a species (1-based) and a nucleus (1-based, 0 = none).
struct ParamId {
    int species = 1;
    int nucleus = 0;
    std::string name;
    std::string key() const;  // "1.lw_pp", "1.n1.A_z"
    bool operator==(const ParamId&) const = default;
};

// Names of the species parameters and of the nucleus parameters, in the
// order of the parameter table.
const std::vector<std::string>& speciesParamNames();
const std::vector<std::string>& nucleusParamNames();

// A measured spectrum brought in from a file.
struct ImportSummary {
    std::string format;       // what was read
    std::size_t points = 0;   // in the file
    double fieldFirst = 0, fieldLast = 0;  // gauss, after sorting
    double freqGHz = 0;       // 0 when the file gives none
    std::vector<std::string> warnings;  // a frequency that differs from the model's
    bool resampled = true;    // false: loaded point for point, as the console program loads it
};

// A measured spectrum file in its own points, intensities as read (not
// scaled): every format the importer reads (field
// rising, in gauss), and the HP-PC layout on the field axis its header gives
// (its centre, width and points spaced as the simulation spaces them).
struct SpectrumFile {
    std::string format;
    std::vector<double> field, intensity;
    double freqGHz = 0;  // 0 when the file gives none
};
SpectrumFile readSpectrum(const std::string& path, int xcol = 1, int ycol = 2);

// A fitted parameter after a fit.
struct FittedParam {
    ParamId id;
    double start = 0, value = 0;                 // user units
    std::optional<double> sigma;               // standard deviation; empty when the data do not determine it
    double ci95lo = 0, ci95hi = 0;              // value -+ 1.96 sigma (value when undetermined)
};

// A linear term of a fit with extras, solved at every evaluation rather than
// searched: "scale" (the least-squares amplitude, scale "lsq") or a baseline
// coefficient "baseline.c0" ... "baseline.c3" (on the measured spectrum's
// 400 scale, in powers of t = (B - centre) / half sweep).
struct LinearParam {
    std::string name;
    double value = 0;
    std::optional<double> sigma;    // standard deviation; empty when not determined
    double ci95lo = 0, ci95hi = 0;  // value -+ 1.96 sigma (value when undetermined)
};

struct FitProgressInfo {
    int evaluations = 0;
    double error = 0, bestError = 0;
    const std::vector<double>* best = nullptr;  // best values so far, in fitted() order, user units
};

// The extras (baseline, scale, mask, bounds, search, starts) are members
// of the base: options.baseline = 1, options.bounds["1.lw_pp"] = {0.5, 10}.
struct FitOptions : FitExtras {
    Clock clock = Clock::system();
    Console* console = nullptr;  // the fit's console lines; none when null
    std::function<void(const FitProgressInfo&)> progress;
    const std::atomic<bool>* cancel = nullptr;  // set from another thread to stop the fit
    bool uncertainties = true;                  // estimate sigma after a fit that ran to its end
    bool writePrintout = true;                  // the printout file, as the console program writes it
};

struct FitResult {
    bool ran = false;        // false when no parameter is flagged
    bool cancelled = false;  // stopped by the cancel flag: the best point seen is in the model
    std::uint32_t seed = 0;
    int evaluations = 0;
    double finalError = 0;
    std::vector<std::pair<int, double>> restarts;  // the printout's rows: evaluation count, error
    std::vector<FittedParam> parameters;
    // Uncertainties (after a fit that ran to its end, when asked for).
    bool hasUncertainties = false;
    double noise = 0, reducedChi2 = 0;
    // In the order of parameters, then of linear (with extras); NaN where undetermined.
    std::vector<std::vector<double>> correlation;
    std::vector<std::string> warnings;
    int zeroSpectra = 0;  // trial points that simulated to no spectrum
    // With extras: which method and global search ran, how many starts were
    // evaluated and refined, and how many of those ended in the best basin
    // (within 1 % of the best error); a plain fit is "simplex" with no search.
    FitRun run;
    // With extras: the extras used, and the linear terms at the best point.
    FitExtras extras;
    bool hasExtras = false;
    double scale = 1;                 // least-squares amplitude (1 for scale "max")
    std::vector<double> baseline;     // c0, c1, ... on the measured spectrum's 400 scale
    double baselineCentre = 0, baselineHalfSweep = 1;  // t = (B - centre) / half sweep
    // The same linear terms with their uncertainties: the scale (scale "lsq")
    // then the baseline coefficients; sigma set when hasUncertainties.
    std::vector<LinearParam> linear;
};

// Threads: a Model has no shared state with any other Model, so different
// Models may be read, simulated and fitted from different threads at the
// same time without any synchronisation.  One Model is not safe for
// concurrent use: several threads may call its const members at once, but a
// thread that calls a non-const member (set, simulate, loadMeasured, fit...)
// must be the only one using that Model meanwhile (a front end that shares
// one holds a mutex, or fits a copy).  The one exception is a fit's cancel
// flag, which another thread sets while fit() runs.  The simulation's own
// worker threads (setThreads) are the Model's business and invisible to the
// caller.
class Model {
public:
    Model();  // no species, the reader's defaults for a file of zeros
    ~Model();
    Model(const Model&);
    Model& operator=(const Model&);
    Model(Model&&) noexcept;
    Model& operator=(Model&&) noexcept;

    // Reads a parameter file (FileError on a missing or malformed file, and on
    // a name over 128 characters, which the model could not keep).
    // Settings the reader replaces by their defaults, and other input that is
    // probably not what was meant, are added to `warnings` when given (also
    // those found before an error).
    static Model read(const std::string& path, Warnings* warnings = nullptr);
    // Writes a parameter file in the reader's layout; reading it back gives
    // this model.  Titles and labels of the file the model was read from are
    // kept.  Written beside the target and renamed over it.
    void write(const std::string& path) const;
    std::string parameterText() const;  // the same text (CR LF line ends)

    // Values and settings by name (see the top of this header).
    double get(std::string_view name, int species = 0, int nucleus = 0) const;
    void set(std::string_view name, double value, int species = 0, int nucleus = 0);
    bool fitFlag(std::string_view name, int species, int nucleus = 0) const;
    void setFitFlag(std::string_view name, int species, int nucleus, bool fit);
    // Removes species s (1-based) or nucleus n of species s; the ones after
    // it move up with their values, settings and fit flags.
    // REQUIRES: 1 <= s <= species count (1 <= n <= nuclei of s); ValueError
    // otherwise.
    void removeSpecies(int s);
    void removeNucleus(int s, int n);
    // The flagged parameters in the fit's packing order.
    std::vector<ParamId> fitted() const;

    // File names of the run (at most 128 characters).
    std::string file(std::string_view which) const;  // "parameter", "experiment", "simulation", "printout"
    void setFile(std::string_view which, const std::string& name);

    // The run report (settings and species blocks) as the console shows it.
    void report(Console& out, const Date& date, bool header = true) const;

    // Simulates all species into caller-owned arrays of points() values: the
    // field axis in gauss and the spectrum scaled to a largest magnitude of
    // 400 (StopError when it is zero everywhere).
    // REQUIRES: field.size() and intensity.size() equal to points().
    void simulate(std::span<float> field, std::span<float> intensity);
    void simulate();  // into the model only (spectralError(), writeSimulation())
    int points() const;
    std::vector<float> fieldAxis() const;  // the field of every point, as simulate() gives it
    // Threads of the simulation: 0 (the default) for one per core, 1 to run
    // in the calling thread alone (batch runs put one fit on each core).
    // Results are the same bits for any count.  Not copied with the model.
    void setThreads(int threads);

    // The measured spectrum, scaled to 400 as the program compares it.
    // loadMeasured reads the experiment file in its two legacy layouts, with
    // the loader's console lines (StopError/FileError as the console program).
    // A file on another field axis or with another number of points than the
    // simulation is added to `warnings`; a fit against fewer points is refused.
    void loadMeasured(Console* console = nullptr, Warnings* warnings = nullptr);
    // Any format of the importer, resampled onto the model's field axis (the
    // mean of the file's points within half a step where the file is
    // finer); sets the load flag.
    ImportSummary importMeasured(const std::string& path, int xcol = 1, int ycol = 2);
    // The one way front ends bring a measured file onto the model's axis.  A
    // file in one of the console program's layouts that is already on that
    // axis (an HP-PC file of the model's point count, or two columns whose
    // every field lies within a quarter of a step of the model's point) is
    // loaded as the console program loads it, point for point, with the
    // loader's console lines (naming the model's experiment file, which is
    // left as it is) and warnings; any other file is resampled by
    // importMeasured.  Sets the load flag.  An HP-PC file of another point
    // count is a ValueError.
    ImportSummary loadMeasuredFile(const std::string& path, int xcol = 1, int ycol = 2, Console* console = nullptr,
                                   Warnings* warnings = nullptr);
    // Values given directly (points() of them, any scale; scaled to 400).
    // REQUIRES: values.size() == points() and every value finite
    // (ValueError otherwise).
    void setMeasured(std::span<const float> values);
    // The measured spectrum of `source` exactly as it was loaded and scaled
    // there (setMeasured would scale it once more, which can move the last
    // bit).  REQUIRES: source has a measured spectrum of points() values.
    void setMeasuredFrom(const Model& source);
    bool hasMeasured() const;
    std::vector<float> measured() const;
    // Mean squared difference of the last simulation and the measured spectrum.
    // REQUIRES: a simulate() since the last change, and a measured spectrum.
    double spectralError() const;
    // The same with extras: the mean squared residual over the unmasked
    // points after the baseline and scale are solved for the last simulation.
    double spectralError(const FitExtras& extras) const;
    // The simulation file (field, measured when loaded, simulated), at a path
    // of any length.
    void writeSimulation(const std::string& path) const;
    // With extras, the measured column holds (measured - baseline) / scale,
    // the measured spectrum on the simulation's 400 scale without its
    // fitted baseline (masked points included); the other columns as above.
    void writeSimulation(const std::string& path, const FitExtras& extras) const;
    // That measured column in memory: (measured - baseline) / scale for the
    // last simulation, what a fit with these extras compares with it (the
    // measured spectrum itself without extras); `baseline`, when given,
    // receives baseline / scale at every point (zeros without a baseline).
    // Empty without a measured spectrum.
    std::vector<float> comparedMeasured(const FitExtras& extras, std::vector<float>* baseline = nullptr) const;
    // What is wrong with the extras for this model's fitted parameters
    // (ValueError naming the key), nothing when they fit.
    void checkFitOptions(const FitExtras& extras) const;
    // Reads a fit options file and checks it against this model: FileError
    // ("*ERR* FILE: ...") for a file that cannot be read, bad TOML, a bad
    // value or options that do not fit the model.
    FitExtras loadFitOptions(const std::string& path) const;

    // Fits the flagged parameters to the measured spectrum (restarts,
    // printout file, console lines exactly as the console program shows
    // them), leaving the best parameters in the model.
    // REQUIRES: a measured spectrum (hasMeasured(); ValueError otherwise);
    // with no parameter flagged the result says ran == false.  The options'
    // console, progress callback and cancel flag are used on the calling
    // thread and must outlive the call; the cancel flag alone may be set
    // from another thread meanwhile.
    FitResult fit(const FitOptions& options = {});

    // The whole model as bytes (every stored value bit for bit, file names,
    // titles and labels, whether a measured spectrum is loaded) and back; the
    // bytes are in the machine's own order, for copies between processes of
    // one build.  fromSnapshot throws ValueError on bytes it did not make.
    std::string snapshot() const;
    static Model fromSnapshot(std::string_view bytes);

    // Titles and labels of the file the model came from.
    struct Layout {
        std::vector<std::string> titles;         // lines 1, 2, 7, 12
        std::vector<std::string> labels;         // quoted labels of the 12 run lines, in order
        std::vector<std::string> speciesTitles;  // first line of each species block
        std::vector<std::vector<std::string>> speciesLabels;  // labels of each block's lines
    };
    // They travel with a copy made elsewhere (a pickled model in Python).
    const Layout& layout() const { return layout_; }
    void setLayout(Layout layout) { layout_ = std::move(layout); }

private:
    friend struct detail::ModelAccess;
    struct State;  // the program's model (api/state.hpp)
    struct Work;   // the simulation's and the fit's working storage
    detail::Owned<State> m_;
    detail::Owned<Work> w_;
    Layout layout_;
    bool loaded_ = false;
};

}  // namespace powderfit
