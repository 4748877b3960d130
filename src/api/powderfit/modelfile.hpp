#pragma once
// One model for both kinds of input file: a model file (TOML: any number of
// spectra and species, no parameter-file limits) or a parameter file, read
// into the same `powderfit::ModelFile`.
//
// The one idea: a parameter file is a model file whose species all name a
// theta code.  Whenever a spectrum of the model asks for nothing the
// parameter file cannot say (see pf::mf::toParameterModel), it is simulated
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
#include <optional>
#include <string>
#include <vector>

#include "modelfile/types.hpp"
#include "powderfit/model.hpp"

namespace powderfit {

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
    double noise = 0;               // the spectrum's noise key, else the DER_SNR estimate
    std::optional<double> reducedChi2;
    int points = 0;                 // unmasked points
};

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
    // Whether spectrum k runs on the parameter file's simulation; `why` says
    // what keeps it off when it does not.
    bool parameterFileEngine(std::size_t k, std::string* why = nullptr) const;

    // The measured spectrum of spectrum k (empty field when it has none), as
    // read from its file (intensities as in the file).
    SpectrumFile measured(std::size_t k) const;
    // The simulation on the measured scale (spectrum k must have a measured file).
    Comparison compare(std::size_t k, const SimulatedSpectrum& sim) const;

    const pf::mf::Model& model() const { return m_; }
    pf::mf::Model& model() { return m_; }
    std::string file() const { return m_.file; }

private:
    pf::mf::Model m_;
    std::string measuredPath(std::size_t k) const;
};

}  // namespace powderfit
