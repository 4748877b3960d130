#pragma once
// One model for both kinds of input file: a model file (TOML: any number of
// spectra and species, no parameter-file limits) or a parameter file, read
// into the same `powderfit::ModelFile`.
//
// The one idea: a parameter file is a model file whose species all name a
// theta code.  Whenever a spectrum of the model asks for nothing the
// parameter file cannot say (parameterFileEngine says why not), it is simulated
// by the parameter file's own simulation and comes out exactly as the
// parameter file's spectrum (largest magnitude 400, the same bits); every
// other spectrum is simulated by the double-precision engine in absolute
// intensities (proportional to the species' weights).
//
// A spectrum with a measured file (`measured`, relative to the model file;
// any format readSpectrum reads) and no field range is simulated at the
// file's own fields, also when they are not evenly spaced.  Against a
// measured file, `compare` puts the simulation on the measured scale: the
// spectrum's scale ("lsq": amplitude by linear least squares; "max": the same
// largest magnitude) and polynomial baseline solved over the unmasked points.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "powderfit/model.hpp"

namespace powderfit {

namespace detail {
struct ModelFileAccess;  // the library's own way to the model a ModelFile holds
}

struct SimulatedSpectrum {
    std::string name;
    std::vector<double> field, intensity;
    bool parameterFileEngine = false;  // simulated by the parameter file's simulation (scale 400)
};

// A simulation beside its measured spectrum.
struct Comparison {
    std::vector<double> field, simulated, measured;  // simulated on the measured scale
    std::vector<bool> masked;
    double scale = 1;               // simulated = scale * simulation + baseline
    std::vector<double> baseline;   // c0, c1, ... in t = (B - centre) / half range
    double finalError = 0;          // mean squared residual over the unmasked points
    double noise = 0;               // the spectrum's noise key, else its noise_window's estimate, else DER_SNR
    std::string noiseFrom;          // how: "noise", "noise_window" or "der_snr"
    std::optional<double> reducedChi2;
    int points = 0;                 // unmasked points
};

// A joint fit of every spectrum with a measured file ([vary], [tie], [fit]):
// one objective, the sum over the spectra of their residuals over the
// unmasked points, each divided by the spectrum's noise (its `noise` key,
// else the scatter in its `noise_window` ranges, else the DER_SNR estimate
// of the measured file, fixed before the fit).
// Each spectrum's linear terms (scale, baseline, background amplitude) are
// solved inside every evaluation.  Every spectrum is simulated by the
// double-precision engine while fitting.
struct FitParameter {
    std::string path;
    double start = 0, value = 0;
    std::optional<double> sigma;                // standard deviation; empty when undetermined
    std::optional<std::array<double, 2>> ci95;  // value -+ 1.96 sigma
};
struct TiedParameter {
    std::string path, expression;
    double value = 0;
    std::optional<double> sigma;  // propagated from the fitted parameters' covariance
};
struct LinearParameter {
    std::string spectrum, name;  // name: "scale", "baseline.c0" ..., "background"
    double value = 0;
    std::optional<double> sigma;
};
struct SpectrumFit {
    std::string name;
    std::string engine = "model";   // or "parameter file" (a run without a fit)
    bool hasMeasured = false;       // false: no measured file, simulated only
    int points = 0;                 // unmasked points compared (all points without a measured file)
    double finalError = 0;          // mean squared residual over them
    double noise = 0;
    std::string noiseFrom;          // "noise", "noise_window" or "der_snr" ("" without a measured file)
    std::optional<double> reducedChi2;
    double scale = 1;
    std::vector<double> baseline;
    std::optional<double> background;  // amplitude of the background trace
    // On the measured scale (the plain simulation without a measured file).
    std::vector<double> field, simulated, measured;
    std::vector<bool> masked;
    std::vector<double> baselineCurve;  // the fitted baseline at each field (empty without a measured file)
};
struct ModelFitOptions {
    std::optional<std::uint32_t> seed;  // else [fit] seed, else 1
    // Set from another thread to stop the fit: it is read between
    // evaluations, and the fit then ends on the best point evaluated so far
    // (ModelFit::cancelled, with a warning saying so).
    const std::atomic<bool>* cancel = nullptr;
};
struct ModelFit {
    std::string modelFile, method;
    std::uint32_t seed = 1;
    long evaluations = 0;
    bool cancelled = false;  // stopped through ModelFitOptions::cancel
    double error = 0;  // sum of squared weighted residuals / their count
    std::vector<FitParameter> parameters;  // in [vary] order
    std::vector<TiedParameter> tied;       // in dependency order
    std::vector<LinearParameter> linear;
    std::vector<std::string> correlationNames;  // the parameters' paths
    std::vector<std::vector<std::optional<double>>> correlation;
    std::vector<std::string> warnings;
    std::vector<SpectrumFit> spectra;  // every [[spectrum]], in file order
    std::string fittedModel;           // the model file's text with the fitted values
    // The results document (JSON): program, model_file, spectra, fit.
    std::string json() const;
};

// The results document of a run of a model file: program, model_file,
// spectra and fit (null when no fit ran).
std::string resultsDocument(const std::string& modelFile, const std::vector<SpectrumFit>& spectra, const ModelFit* fit);

// Whether a file name is a model file's (".toml", any case).
bool isModelFile(const std::string& path);

class ModelFile {
public:
    // A model file (".toml", any case) or a parameter file (any other name).
    // FileError on a file that cannot be read or a bad value; warnings of
    // the parameter file reader go to `warnings` when given.
    static ModelFile read(const std::string& path, Warnings* warnings = nullptr);
    static ModelFile fromText(const std::string& toml, const std::string& name);
    static ModelFile fromParameterModel(const Model& model);

    // Writes the model file beside the target and renames it over it.
    void write(const std::string& path) const;
    std::string text() const;

    // One spectrum per [[spectrum]], in file order.
    std::vector<SimulatedSpectrum> simulate() const;
    SimulatedSpectrum simulate(std::size_t k) const;
    // Each species of spectrum k simulated alone by the double-precision
    // engine (name: the species'), in absolute intensities on the axis
    // simulate(k) uses: they add up to simulate(k) unless it runs on the
    // parameter file's simulation.
    std::vector<SimulatedSpectrum> speciesTraces(std::size_t k) const;
    // Whether spectrum k runs on the parameter file's simulation; `why` says
    // what keeps it off when it does not.
    bool parameterFileEngine(std::size_t k, std::string* why = nullptr) const;

    // The measured spectrum of spectrum k (empty field when it has none), as
    // read from its file (intensities as in the file).
    SpectrumFile measured(std::size_t k) const;
    // The simulation on the measured scale (spectrum k must have a measured file).
    Comparison compare(std::size_t k, const SimulatedSpectrum& sim) const;

    // Whether the model asks for a fit: a non-empty [vary] and a spectrum with a measured file.
    bool fits() const;
    // The joint fit (FileError naming the file, line and key on a bad tie,
    // a start outside its bounds or a fault found while fitting).
    ModelFit fit(const ModelFitOptions& options = {}) const;

    std::string file() const;

    // What a front end shows of the model: each spectrum's name, files (as
    // written), frequency and masks; the species' names; how many
    // parameters vary; the files a run reads besides the model file
    // (measured and background traces, as opened).
    struct SpectrumInfo {
        std::string name, measured, background;
        double frequency = 0;
        std::vector<std::array<double, 2>> mask;
    };
    std::vector<SpectrumInfo> spectra() const;
    std::vector<std::string> speciesNames() const;
    std::size_t varied() const;
    std::vector<std::string> inputs() const;
    // A number of the model by its parameter path ("R.lw_gauss",
    // "R.Cu.A_par", "X.offset", as [vary] names them); empty when the path
    // names none.
    std::optional<double> value(const std::string& path) const;
    // Edits by path.  Each one is made on the model's text and read anew by
    // the model file reader, so its rules hold (FileError naming the key, the
    // model unchanged, on a path that names nothing, a value that is not
    // finite or bounds the reader refuses).  setVary: varied within bounds
    // (none: unbounded) or not varied; setTie: tied by an expression ("":
    // the tie removed).
    void setValue(const std::string& path, double v);
    void setVary(const std::string& path, bool vary, const std::optional<std::array<double, 2>>& bounds = {});
    void setTie(const std::string& path, const std::string& expression);
    // Names spectrum k's measured file anew (as a model file beside another folder would).
    void setMeasured(std::size_t k, const std::string& name);

    ModelFile();
    ~ModelFile();
    ModelFile(const ModelFile&);
    ModelFile(ModelFile&&) noexcept;
    ModelFile& operator=(const ModelFile&);
    ModelFile& operator=(ModelFile&&) noexcept;

private:
    friend struct detail::ModelFileAccess;
    struct Impl;  // the model as read (api/modelfit.hpp)
    detail::Owned<Impl> impl_;
    std::string measuredPath(std::size_t k) const;
};

}  // namespace powderfit
