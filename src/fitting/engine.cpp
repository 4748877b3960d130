#include "fitting/engine.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include <ceres/ceres.h>

namespace pf {

namespace {

constexpr double kStep = 1.0e-3;      // forward-difference step in u, times max(1, |u|)
constexpr double kBasin = 0.01;       // relative error difference within the best basin
constexpr double kBasinAbs = 1.0e-9;  // and its absolute floor (an exact fit's errors)

// Ceres's own words for a run that ended on a point whose residuals or
// Jacobian could not be evaluated.
constexpr const char* kEvaluationFailed = "Residual and Jacobian evaluation failed.";

bool allFinite(const double* r, int n) {
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(r[i])) return false;
    return true;
}

// The residuals as Ceres sees them: in search coordinates, with a Jacobian by
// forward differences.  The work vectors are sized once, when it is made.
//
// Ceres reports some failures through glog whatever its logging setting: an
// evaluation that fails where it needs the Jacobian (the start, or the point
// after an accepted step) ends the run with "Terminating: ..." at ERROR, and
// residuals that are not finite draw a WARNING.  glog, which the host owns,
// would write those to standard error.  So the cost never fails there: it
// marks the run failed, answers with zeros, and Watch ends the run before the
// next step; levenbergMarquardt then reports it as Ceres would have.  A trial
// point that gives no residuals simply fails: Ceres takes the step as one of
// infinite cost, quietly, and shrinks its region.
class Cost : public ceres::CostFunction {
public:
    Cost(const ResidualProblem& p, const SearchSpace& sp, const EngineObserver* obs)
        : p_(p), sp_(sp), obs_(obs), x_(p.NPAR), u_(p.NPAR), rp_(p.size), lastU_(p.NPAR), lastR_(p.size) {
        set_num_residuals(p.size);
        mutable_parameter_block_sizes()->push_back(p.NPAR);
    }
    bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override {
        const double* u = parameters[0];
        double* jacobian = jacobians ? jacobians[0] : nullptr;
        if (!failed_ && values(u, residuals) && (!jacobian || slopes(u, residuals, jacobian))) return true;
        if (!jacobian && !failed_) return false;
        failed_ = true;
        std::fill(residuals, residuals + p_.size, 0.0);
        if (jacobian) std::fill(jacobian, jacobian + static_cast<std::size_t>(p_.size) * p_.NPAR, 0.0);
        return true;
    }
    // A point needing the Jacobian gave none: the run is over.
    bool failed() const { return failed_; }
    // The point in the model's units.
    void model(const double* u, double* x) const {
        for (int j = 0; j < p_.NPAR; ++j) x[j] = sp_.toModel(j, u[j]);
    }

private:
    // The residuals at u.  The solver asks again for those of an accepted
    // step, with its Jacobian: they are the last ones computed.
    bool values(const double* u, double* residuals) const {
        if (haveLast_ && std::equal(u, u + p_.NPAR, lastU_.begin())) {
            std::copy(lastR_.begin(), lastR_.end(), residuals);
            return true;
        }
        haveLast_ = false;
        if (!at(u, residuals)) return false;
        std::copy(u, u + p_.NPAR, lastU_.begin());
        std::copy(residuals, residuals + p_.size, lastR_.begin());
        haveLast_ = true;
        return true;
    }
    // The Jacobian at u by forward differences, residuals r there; one that
    // is not finite counts as none.
    bool slopes(const double* u, const double* r, double* jacobian) const {
        std::copy(u, u + p_.NPAR, u_.begin());
        for (int j = 0; j < p_.NPAR; ++j) {
            const double h = kStep * std::max(1.0, std::fabs(u[j]));
            u_[j] = u[j] + h;
            if (!at(u_.data(), rp_.data())) return false;
            u_[j] = u[j];
            for (int i = 0; i < p_.size; ++i) jacobian[i * p_.NPAR + j] = (rp_[i] - r[i]) / h;
        }
        return allFinite(jacobian, p_.size * p_.NPAR);
    }
    // An evaluation, told to the observer; residuals that are not finite count as none.
    bool at(const double* u, double* r) const {
        model(u, x_.data());
        const bool ok = p_.eval(x_.data(), r);
        if (obs_ && obs_->evaluated) {
            double e = std::numeric_limits<double>::max();
            if (ok) e = std::inner_product(r, r + p_.size, r, 0.0) / p_.size;
            obs_->evaluated(e, x_.data());
        }
        return ok && allFinite(r, p_.size);
    }
    const ResidualProblem& p_;
    const SearchSpace& sp_;
    const EngineObserver* obs_;
    mutable std::vector<double> x_, u_, rp_, lastU_, lastR_;
    mutable bool haveLast_ = false;
    mutable bool failed_ = false;
};

// Asked by the solver after every iteration: it ends a run whose cost failed
// or whose problem says stop (a cancelled fit), at most one iteration late.
class Watch : public ceres::IterationCallback {
public:
    Watch(const Cost& cost, const std::function<bool()>& stopped) : cost_(cost), stopped_(stopped) {}
    ceres::CallbackReturnType operator()(const ceres::IterationSummary&) override {
        return cost_.failed() || (stopped_ && stopped_()) ? ceres::SOLVER_ABORT : ceres::SOLVER_CONTINUE;
    }

private:
    const Cost& cost_;
    const std::function<bool()>& stopped_;
};

double errorAt(const ResidualProblem& p, const double* x, std::vector<double>& r, const EngineObserver* obs) {
    const bool ok = p.eval(x, r.data());
    const double e = ok ? std::inner_product(r.begin(), r.end(), r.begin(), 0.0) / p.size : std::numeric_limits<double>::max();
    if (obs && obs->evaluated) obs->evaluated(e, x);
    return e;
}

}  // namespace

bool inBasin(double e, double b) { return e <= b + std::max(kBasin * b, kBasinAbs); }

LmResult levenbergMarquardt(const ResidualProblem& p, const SearchSpace& sp, const std::vector<double>& x0,
                            const LmSettings& s, const EngineObserver* obs) {
    LmResult res;
    std::vector<double> u(p.NPAR);
    for (int j = 0; j < p.NPAR; ++j) u[j] = sp.toSearch(j, x0[j]);
    ceres::Problem::Options po;
    po.cost_function_ownership = ceres::TAKE_OWNERSHIP;
    ceres::Problem problem(po);
    auto* cost = new Cost(p, sp, obs);
    problem.AddResidualBlock(cost, nullptr, u.data());
    ceres::Solver::Options o;
    o.minimizer_type = ceres::TRUST_REGION;
    o.trust_region_strategy_type = ceres::LEVENBERG_MARQUARDT;
    o.linear_solver_type = ceres::DENSE_QR;
    o.max_num_iterations = s.maxIterations;
    o.function_tolerance = s.functionTolerance;
    o.parameter_tolerance = s.parameterTolerance;
    o.gradient_tolerance = 0;
    o.num_threads = 1;
    o.logging_type = ceres::SILENT;
    o.minimizer_progress_to_stdout = false;
    Watch watch(*cost, p.stopped);
    o.callbacks.push_back(&watch);
    ceres::Solver::Summary summary;
    ceres::Solve(o, &problem, &summary);
    res.x.resize(p.NPAR);
    cost->model(u.data(), res.x.data());  // an unusable run leaves u at the start
    res.iterations = static_cast<int>(summary.iterations.size());
    res.usable = summary.IsSolutionUsable();
    res.stop = summary.message;
    if (cost->failed()) {
        // As Ceres ends such a run itself: without the iteration that Watch ended.
        res.usable = false;
        res.iterations -= 1;
        res.stop = kEvaluationFailed;
    } else if (summary.termination_type == ceres::USER_FAILURE) {
        res.stop = "Stopped.";
    }
    res.error = res.usable ? 2.0 * summary.final_cost / p.size : std::numeric_limits<double>::max();
    return res;
}

int defaultStarts(const SearchSpace& sp, const std::vector<double>& resolution) {
    // Cells of the box: each range in units of the spectrum's resolution
    // (a linewidth, in the parameter's stored units).  A start must land in
    // the basin of the truth, whose width is about a cell in the parameters
    // that move lines, so the points grow with the parameters and with the
    // logarithm of the cells; a power of two keeps a Sobol' net whole.
    double cells = 0;
    for (int j = 0; j < sp.NPAR; ++j) {
        const double r = j < static_cast<int>(resolution.size()) && resolution[j] > 0 ? resolution[j] : 0;
        cells += r > 0 ? std::max(1.0, (sp.hi[j] - sp.lo[j]) / r) : 1.0;
    }
    const double perPar = std::ceil(std::log2(1.0 + cells / std::max(1, sp.NPAR)));
    const double want = 8.0 * sp.NPAR * std::max(1.0, perPar);
    int k = 32;
    while (k < want && k < 2048) k *= 2;
    return k;
}

int defaultRefined(int starts, int NPAR) { return std::clamp(NPAR + 2, 3, std::max(3, starts / 8)); }

SearchOutcome globalLm(const ResidualProblem& p, const SearchSpace& sp, const std::vector<float>& unit, int refine,
                       const LmSettings& s, const EngineObserver* obs) {
    SearchOutcome out;
    const int K = static_cast<int>(unit.size()) / std::max(1, p.NPAR);
    out.starts = K;
    std::vector<double> r(p.size), pts(static_cast<std::size_t>(K) * p.NPAR);
    out.startErrors.resize(K);
    for (int k = 0; k < K; ++k) {
        double* x = &pts[static_cast<std::size_t>(k) * p.NPAR];
        for (int j = 0; j < p.NPAR; ++j)
            x[j] = sp.clampInto(j, sp.lo[j] + (sp.hi[j] - sp.lo[j]) * unit[static_cast<std::size_t>(k) * p.NPAR + j]);
        out.startErrors[k] = errorAt(p, x, r, obs);
    }
    std::vector<int> order(K);
    std::iota(order.begin(), order.end(), 0);
    const int F = std::min(K, refine);
    std::partial_sort(order.begin(), order.begin() + F, order.end(),
                      [&](int a, int b) { return out.startErrors[a] < out.startErrors[b]; });
    out.refined = F;
    std::vector<double> ends(F);
    for (int c = 0; c < F; ++c) {
        const int k = order[c];
        const double* x = &pts[static_cast<std::size_t>(k) * p.NPAR];
        LmResult lm = levenbergMarquardt(p, sp, std::vector<double>(x, x + p.NPAR), s, obs);
        ends[c] = lm.error;
        if (obs && obs->refined) obs->refined(c + 1, k + 1, out.startErrors[k], lm.error);
        if (c == 0 || lm.error < out.best.error) out.best = std::move(lm);
    }
    for (double e : ends) out.inBestBasin += inBasin(e, out.best.error) ? 1 : 0;
    return out;
}

}  // namespace pf
