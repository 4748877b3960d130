#pragma once
// What the model-file library keeps out of its public header: the model a
// ModelFile holds (for the library itself, the driver's tests and the fit),
// a file named beside the model and a measured spectrum brought onto a
// spectrum's field axis.
#include <string>
#include <vector>

#include "modelfile/types.hpp"
#include "powderfit/model.hpp"
#include "powderfit/modelfile.hpp"

namespace powderfit {

// What a ModelFile holds: the model as read.
struct ModelFile::Impl {
    pf::mf::Model m;
};

namespace detail {

// The model under a ModelFile, for the library's units that work on it as a
// whole (the fit) and for the library's tests.
struct ModelFileAccess {
    static pf::mf::Model& model(ModelFile& f) { return f.impl_->m; }
    static const pf::mf::Model& model(const ModelFile& f) { return f.impl_->m; }
};

}  // namespace detail

// The line of spectrum s's key (its table's line when the key was not given).
int keyLine(const pf::mf::Spectrum& s, const std::string& key);

// A file named in model m (relative to the model file's folder).
std::string besideModel(const pf::mf::Model& m, const std::string& name);

// The measured values of `file` at the fields of `field` (the file's own when
// the axes agree, else linear interpolation) and the points left out: masked
// by the spectrum's mask, or outside the file's range.
void measuredOnAxis(const pf::mf::Spectrum& s, const SpectrumFile& file, const std::vector<double>& field,
                    std::vector<double>& y, std::vector<bool>& masked);

// The noise that weights spectrum k's residual, and where it came from:
// "noise" (the key, > 0), "noise_window" (the scatter of the measured file's
// own points in those field ranges about a least-squares straight line per
// range, pooled with n - 2 degrees of freedom per range) or "der_snr" (the
// DER_SNR estimate of the measured file's points; may be 0).  A window range
// holding fewer than 8 of the file's points ends with a FileError naming the
// range, its point count and the key's line.
struct NoiseEstimate {
    double value = 0;
    std::string from;
};
NoiseEstimate spectrumNoise(const pf::mf::Model& m, std::size_t k, const SpectrumFile& file);

}  // namespace powderfit
