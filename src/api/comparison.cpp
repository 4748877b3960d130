// The last simulation beside the measured spectrum: the mean squared error
// (plain, or after a fit's baseline and scale are solved), the measured
// spectrum without its fitted baseline on the simulation's scale, and the
// simulation file that holds them.
#include "powderfit/model.hpp"

#include "api/state.hpp"

#include <memory>

#include "fitting/fitopts.hpp"
#include "traces/simfile.hpp"

namespace powderfit {

double Model::spectralError() const { return pf::SPECERR(*m_, m_->NPTS); }

void Model::writeSimulation(const std::string& path) const {
    pf::WRSIM(*m_, path, m_->NPTS, loaded_ ? 1 : 0);
}

namespace {
// The linear terms of the last simulation with these extras.
pf::LinearTerms linearTermsOf(const pf::Model& m, const FitExtras& o, pf::LinearWork& lw) {
    pf::prepareLinear(m, o, lw);
    return pf::solveLinear(m, lw);
}
}  // namespace

double Model::spectralError(const FitExtras& o) const {
    if (!o.any()) return spectralError();
    auto lw = std::make_unique<pf::LinearWork>();
    return linearTermsOf(*m_, o, *lw).error;
}

std::vector<float> Model::comparedMeasured(const FitExtras& o, std::vector<float>* baseline) const {
    std::vector<float> y = measured();
    if (baseline) baseline->assign(y.size(), 0.0f);
    if (!o.any() || !loaded_) return y;
    const pf::Model& m = *m_;
    auto lw = std::make_unique<pf::LinearWork>();
    const pf::LinearTerms t = linearTermsOf(m, o, *lw);
    for (int i = 0; i < m.NPTS; ++i) {
        const double b = pf::baselineAt(*lw, t, m, i);
        const double v = m.YEXP_[i] - b;
        y[i] = static_cast<float>(t.scale != 0 ? v / t.scale : v);
        if (baseline) (*baseline)[i] = static_cast<float>(t.scale != 0 ? b / t.scale : b);
    }
    return y;
}

void Model::writeSimulation(const std::string& path, const FitExtras& o) const {
    if (!o.any() || !loaded_) return writeSimulation(path);
    // The compared column goes to the file as it is; the model's own
    // measured spectrum stays untouched, so other readers may run meanwhile.
    const std::vector<float> y = comparedMeasured(o);
    pf::WRSIM(*m_, path, m_->NPTS, 1, y.data());
}

}  // namespace powderfit
