// The public model's life and its simulation: construction (the reader's
// defaults), copies (the state and the layout, not the working storage),
// the run report, the field axis and simulating into the model or into the
// caller's arrays.  Values by name, the parameter file, measured spectra,
// the comparison with them and the fit live in their own units beside it.
#include "powderfit/model.hpp"

#include "api/state.hpp"

#include <algorithm>

#include "api/support.hpp"
#include "report/report.hpp"
#include "simulation/simdrv.hpp"

namespace powderfit {

using support::refuse;

Model::Model() : m_(std::make_unique<State>()), w_(std::make_unique<Work>()) {
    // What the reader makes of a file of zeros: its defaults.
    m_->MAXIT = 500;
    m_->NRESTART = 1;
    m_->NPTS = 128;
}
Model::~Model() = default;
Model::Model(const Model& o)
    : m_(std::make_unique<State>(*o.m_)), w_(std::make_unique<Work>()), layout_(o.layout_), loaded_(o.loaded_) {}
Model& Model::operator=(const Model& o) {
    if (this != &o) {
        // A moved-from model owns nothing: it is given its parts again.
        if (!m_.get()) m_ = detail::Owned<State>(std::make_unique<State>(*o.m_));
        else *m_ = *o.m_;
        if (!w_.get()) w_ = detail::Owned<Work>(std::make_unique<Work>());
        layout_ = o.layout_;
        loaded_ = o.loaded_;
    }
    return *this;
}
Model::Model(Model&&) noexcept = default;
Model& Model::operator=(Model&&) noexcept = default;

void Model::report(Console& out, const Date& date, bool header) const {
    const pf::Model& m = *m_;
    pf::REPHDR(m, m.PARFILE, m.SIMFILE, m.EXPFILE, m.PRTFILE, header ? 1 : 0, out, date);
}

int Model::points() const { return m_->NPTS; }

std::vector<float> Model::fieldAxis() const {
    const pf::FieldAxis axis = pf::fieldAxis(m_->HCENT, m_->HSWEEP, m_->NPTS);
    std::vector<float> h(std::max(0, static_cast<int>(m_->NPTS)));
    for (std::size_t i = 0; i < h.size(); ++i) h[i] = axis.at(static_cast<int>(i) + 1);
    return h;
}

void Model::setThreads(int threads) {
    if (threads < 0) refuse("the thread count must be 0 (one per core) or more, not " + std::to_string(threads));
    w_->sim.threads = threads;
}

void Model::simulate() { pf::SIMDRV(*m_, 0, m_->NPTS, m_->NSPEC, w_->sim); }

void Model::simulate(std::span<float> field, std::span<float> intensity) {
    const std::size_t n = static_cast<std::size_t>(m_->NPTS);
    if (field.size() != n || intensity.size() != n)
        refuse("the arrays must hold " + std::to_string(n) + " points each");
    simulate();
    std::copy_n(m_->HFIELD_.begin(), n, field.begin());
    std::copy_n(m_->YSIM_.begin(), n, intensity.begin());
}

}  // namespace powderfit
