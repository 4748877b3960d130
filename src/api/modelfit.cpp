// The joint fit of a model file: every spectrum with a measured file in one
// weighted objective, the linear terms of each solved inside every
// evaluation (variable projection), the fit engine's global search and
// Levenberg-Marquardt or a simplex, then the sandwich covariance of the
// stacked weighted residual with the linear terms as parameters of their own.
#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <numeric>
#include <random>

#include "api/modelfit.hpp"
#include "convert/import.hpp"
#include "engine/engine.hpp"
#include "fitting/engine.hpp"
#include "fitting/fitopts.hpp"
#include "fitting/uncertainty.hpp"
#include "modelfile/modelfile.hpp"
#include "modelfile/paths.hpp"
#include "powderfit/modelfile.hpp"

namespace powderfit {

namespace {

// Used when neither the options nor the model's [fit] table give a seed.
constexpr std::uint32_t kDefaultSeed = 1;
constexpr int kMaxLinear = pf::MAXBASE + 3;  // scale, baseline c0..c3, background

// Fit errors name the file, the key's line and the key itself.
[[noreturn]] void refuse(const pf::mf::Model& m, int line, const std::string& key, const std::string& what) {
    throw FileError("*ERR* " + m.file + ":" + std::to_string(line) + ": key '" + key + "': " + what);
}

// Ten significant digits, for numbers quoted in messages.
std::string shortNumber(double v) {
    char b[40];
    std::snprintf(b, sizeof b, "%.10g", v);
    return b;
}

// One spectrum with a measured file, with its work buffers.
struct Lane {
    // The index of this lane's spectrum in the model's spectra.
    std::size_t k = 0;
    pf::engine::Spectrum es;
    // sim is the engine's output before any linear term; measured is NaN where the file does not
    // reach; background is the background trace on the lane's axis.
    std::vector<double> sim, measured, background;
    std::vector<double> powers;  // t^j of the baseline at point i: powers[i * nb + j], t over [-1, 1]
    std::vector<bool> masked;
    // The unmasked point indices in rising order; they are this lane's rows, in this order, in the
    // stacked residual and the Jacobian.
    std::vector<int> active;
    // measuredMax is max|measured| over the non-NaN points, masked ones included, and serves the
    // "max" scale.
    double noise = 1, measuredMax = 0;
    std::string noiseFrom;
    bool lsq = true, hasBackground = false;
    int nb = 0, p = 0;  // baseline terms, linear terms
    // The solved linear terms in the order of column(); coef[0] is the scale when it is solved.
    std::array<double, kMaxLinear> coef{};
    double scale = 1;  // the scale in use ("max": fixed by the magnitudes)

    // The linear column j at point i (scale, baseline powers, background).
    double column(int j, int i) const {
        if (lsq && j == 0) return sim[i];
        j -= lsq ? 1 : 0;
        if (j < nb) return powers[static_cast<std::size_t>(i) * static_cast<std::size_t>(nb) + static_cast<std::size_t>(j)];
        return background[i];
    }
    double model(int i) const {
        // With a fixed scale the scaled simulation is the fixed part; with lsq the scale enters
        // only through coef[0] * sim.
        double v = lsq ? 0 : scale * sim[i];
        for (int j = 0; j < p; ++j) v += coef[j] * column(j, i);
        return v;
    }
    // Least squares over the active points only. In "max" mode the scale is first fixed from the
    // magnitudes, and the baseline and background are fitted to what it leaves.
    void solve() {
        if (!lsq) {
            double ms = 0;
            for (double y : sim) ms = std::max(ms, std::fabs(y));
            scale = ms > 0 ? measuredMax / ms : 0;
        }
        std::array<std::array<double, kMaxLinear>, kMaxLinear> A{};
        std::array<double, kMaxLinear> b{}, f{};
        for (int i : active) {
            for (int j = 0; j < p; ++j) f[j] = column(j, i);
            const double y = measured[i] - (lsq ? 0 : scale * sim[i]);
            for (int u = 0; u < p; ++u) {
                b[u] += f[u] * y;
                for (int v = 0; v < p; ++v) A[u][v] += f[u] * f[v];
            }
        }
        if (p > 0) pf::solveSmall(A, b, p, coef);
        // scale mirrors coef[0], so both modes can be read through scale.
        if (lsq) scale = coef[0];
    }
    // Names in the same order as column(), for the fit's list of linear terms.
    std::string name(int j) const {
        if (lsq && j == 0) return "scale";
        j -= lsq ? 1 : 0;
        if (j < nb) return "baseline.c" + std::to_string(j);
        return "background";
    }
};

// The fit's state: the model with its parameters resolved, the ties, the
// engine's view and one lane per fitted spectrum.
class Joint {
public:
    // Works on its own copy of the file's model. It resolves every [vary] path to a pointer into
    // that copy and builds one lane per spectrum with a measured file. Species the engine cannot
    // handle, a zero noise and too few unmasked points are each refused at the key responsible.
    explicit Joint(const ModelFile& file) : m_(detail::ModelFileAccess::model(file)) {
        for (const pf::mf::Vary& v : m_.vary) {
            double* r = pf::mf::parameter(m_, v.path);
            // An unknown vary path is refused with the reason pathProblem gives.
            if (!r) refuse(m_, v.line, "vary." + v.path, pf::mf::pathProblem(m_, v.path));
            refs_.push_back(r);
        }
        ties_ = pf::mf::Ties(m_);
        species_ = pf::mf::engineSpecies(m_);
        for (std::size_t k = 0; k < m_.spectra.size(); ++k) {
            const pf::mf::Spectrum& s = m_.spectra[k];
            if (s.measured.empty()) continue;
            Lane L;
            L.k = k;
            // Reading may fail; that error already names the spectrum's "measured" key line.
            const SpectrumFile f = file.measured(k);
            std::vector<double> field = pf::mf::axisOf(s);
            if (field.empty()) field = f.field;
            L.es = pf::mf::engineSpectrum(m_, k, field);
            for (std::size_t i = 0; i < species_.size(); ++i) {
                const std::string problem = pf::engine::problem(L.es, species_[i]);
                if (!problem.empty())
                    refuse(m_, m_.species[i].line, "species",
                           "species \"" + m_.species[i].name + "\" on spectrum \"" + s.name + "\": " + problem);
            }
            const std::size_t n = field.size();
            measuredOnAxis(s, f, field, L.measured, L.masked);
            for (std::size_t i = 0; i < n; ++i) {
                if (!L.masked[i]) L.active.push_back(static_cast<int>(i));
                if (!std::isnan(L.measured[i])) L.measuredMax = std::max(L.measuredMax, std::fabs(L.measured[i]));
            }
            const NoiseEstimate noise = spectrumNoise(m_, k, f);
            L.noise = noise.value;
            L.noiseFrom = noise.from;
            // The noise_window line is blamed when the windows gave the estimate, the measured key
            // otherwise.
            const std::string noiseKey = noise.from == "noise_window" ? "noise_window" : "measured";
            // Written as !(noise > 0), so a NaN estimate is refused too.
            if (!(L.noise > 0))
                refuse(m_, keyLine(s, noiseKey), "spectrum." + noiseKey,
                       "the noise of " + s.measured + " cannot be estimated (it is 0): give the spectrum's noise, "
                       "or a noise_window of field ranges without signal");
            L.lsq = s.scale == Scale::Lsq;
            L.nb = s.baseline + 1;
            L.hasBackground = !s.background.empty();
            // Example: "lsq" with baseline 1 and a background gives p = 1 + 2 + 1 = 4.
            L.p = (L.lsq ? 1 : 0) + L.nb + (L.hasBackground ? 1 : 0);
            // t maps the first field to -1 and the last to +1, as in compare(). Example: fields
            // 3000 to 3400 G give centre 3200 and half 200, and 3300 G maps to t = 0.5.
            const double centre = 0.5 * (field.front() + field.back());
            const double half = std::max(0.5 * (field.back() - field.front()), 1e-300);
            // The axis never changes during the fit, so the powers are computed once.
            L.powers.resize(n * static_cast<std::size_t>(L.nb));
            for (std::size_t i = 0; i < n; ++i)
                for (int j = 0; j < L.nb; ++j)
                    L.powers[i * static_cast<std::size_t>(L.nb) + static_cast<std::size_t>(j)] = std::pow((field[i] - centre) / half, j);
            if (L.hasBackground) L.background = backgroundOf(s, field);
            // At least p + 1 active points are needed, or the linear terms alone would leave no
            // degree of freedom.
            if (static_cast<int>(L.active.size()) <= L.p)
                refuse(m_, keyLine(s, "mask"), "spectrum.mask",
                       "spectrum \"" + s.name + "\" leaves " + std::to_string(L.active.size()) +
                           " points to compare; more are needed");
            L.sim.assign(n, 0.0);
            // size_ is the total residual length N, the sum of the lanes' active counts.
            size_ += static_cast<int>(L.active.size());
            lanes_.push_back(std::move(L));
        }
    }

    int size() const { return size_; }
    int NPAR() const { return static_cast<int>(refs_.size()); }
    pf::mf::Model& model() { return m_; }
    std::vector<Lane>& lanes() { return lanes_; }
    pf::mf::Ties& ties() { return ties_; }
    long evaluations = 0;

    // Sets the parameters and the ties, simulates every lane; false when a
    // tie divides by zero or a simulation is not finite.
    bool set(const double* x, std::string* why = nullptr) {
        ++evaluations;
        for (std::size_t j = 0; j < refs_.size(); ++j) *refs_[j] = x[j];
        if (!ties_.apply(why)) return false;
        pf::mf::refreshEngine(m_, species_);
        for (Lane& L : lanes_) {
            pf::mf::refreshEngine(m_, L.k, L.es);
            // The buffer is zeroed before the engine writes into it.
            std::fill(L.sim.begin(), L.sim.end(), 0.0);
            pf::engine::simulate(L.es, species_, L.sim);
            for (double y : L.sim)
                if (!std::isfinite(y)) return false;
        }
        return true;
    }
    // The stacked weighted residuals (measured - model) / noise; the linear
    // terms solved first when `solve`.
    void residuals(double* r, bool solve) {
        for (Lane& L : lanes_) {
            if (solve) L.solve();
            for (int i : L.active) *r++ = (L.measured[i] - L.model(i)) / L.noise;
        }
    }
    // The residual callback the fit engine calls; false means no usable spectrum at x.
    bool eval(const double* x, double* r) {
        if (!set(x)) return false;
        residuals(r, true);
        return true;
    }

private:
    // The background trace of spectrum s on `field`: the library's averaging
    // resampler on an evenly spaced axis, linear interpolation on another.
    std::vector<double> backgroundOf(const pf::mf::Spectrum& s, const std::vector<double>& field) const {
        // The background file is found beside the model, and read errors are reported at the
        // spectrum's "background" key.
        const std::string path = besideModel(m_, s.background);
        const int line = keyLine(s, "background");
        SpectrumFile f;
        try {
            f = readSpectrum(path);
        } catch (const FileError& e) {
            std::string why = e.what();
            if (why.rfind("*ERR* ", 0) == 0) why.erase(0, 6);
            refuse(m_, line, "spectrum.background", why);
        }
        const std::size_t n = field.size();
        // The trace needs at least two points and must reach both ends of the spectrum's axis.
        if (f.field.size() < 2 || f.field.front() > field.front() || f.field.back() < field.back())
            refuse(m_, line, "spectrum.background",
                   path + " does not cover the spectrum's fields " + shortNumber(field.front()) + " to " +
                       shortNumber(field.back()) + " G");
        // The axis counts as even when every gap is within 1e-6 of the mean step: 3000, 3001, 3002
        // is even. A single-point axis is never even.
        const double step = n > 1 ? (field.back() - field.front()) / static_cast<double>(n - 1) : 0;
        bool even = n > 1;
        for (std::size_t i = 1; i < n && even; ++i) even = std::fabs(field[i] - field[i - 1] - step) <= 1e-6 * std::fabs(step);
        if (even) {
            pf::imp::Spectrum sp;
            sp.field = f.field;
            sp.intensity = f.intensity;
            pf::imp::Grid g;
            g.start = field.front();
            g.step = step;
            g.n = static_cast<int>(n);
            try {
                // The library's resampler on the grid start, step, n; its errors are reported at
                // the background key.
                return pf::imp::resample(sp, g, path);
            } catch (const std::exception& e) {
                refuse(m_, line, "spectrum.background", e.what());
            }
        }
        std::vector<double> y;
        std::vector<bool> outside;
        // The coverage check above means interpolation succeeds at every field, so y holds no NaN.
        measuredOnAxis(pf::mf::Spectrum{}, f, field, y, outside);  // no masks: the trace covers every field
        return y;
    }

    // The fit's own copy of the model, changed in place by every call to set().
    pf::mf::Model m_;
    // One pointer per [vary] entry, in the same order as the parameter vector x.
    std::vector<double*> refs_;
    pf::mf::Ties ties_;
    std::vector<pf::engine::Species> species_;
    std::vector<Lane> lanes_;
    int size_ = 0;
};

// A Nelder-Mead simplex on the search coordinates: the model file's
// "simplex" method.  Returns the best point (search coordinates).
std::vector<double> simplex(const std::function<double(const std::vector<double>&)>& f, std::vector<double> u0,
                            const std::vector<double>& step, int maxIterations, double tolerance) {
    const std::size_t n = u0.size();
    std::vector<std::vector<double>> v(n + 1, u0);
    std::vector<double> y(n + 1);
    for (std::size_t j = 0; j < n; ++j) v[j + 1][j] += step[j];
    for (std::size_t i = 0; i <= n; ++i) y[i] = f(v[i]);
    std::vector<double> c(n), xr(n), xe(n), xc(n);
    std::vector<std::size_t> o(n + 1);
    for (int it = 0; it < maxIterations; ++it) {
        std::iota(o.begin(), o.end(), 0);
        std::sort(o.begin(), o.end(), [&](std::size_t a, std::size_t b) { return y[a] < y[b]; });
        const std::size_t best = o[0], worst = o[n], second = o[n - 1];
        // A relative spread test; the 1e-300 avoids 0/0 when both values are 0.
        if (2 * std::fabs(y[worst] - y[best]) <= tolerance * (std::fabs(y[worst]) + std::fabs(y[best]) + 1e-300)) break;
        std::fill(c.begin(), c.end(), 0.0);
        // The centroid of every vertex but the worst.
        for (std::size_t i = 0; i <= n; ++i)
            if (i != worst)
                for (std::size_t j = 0; j < n; ++j) c[j] += v[i][j] / static_cast<double>(n);
        for (std::size_t j = 0; j < n; ++j) xr[j] = c[j] + (c[j] - v[worst][j]);
        const double yr = f(xr);
        if (yr < y[best]) {
            for (std::size_t j = 0; j < n; ++j) xe[j] = c[j] + 2 * (c[j] - v[worst][j]);
            const double ye = f(xe);
            if (ye < yr) v[worst] = xe, y[worst] = ye;
            else v[worst] = xr, y[worst] = yr;
        } else if (yr < y[second]) {
            v[worst] = xr, y[worst] = yr;
        } else {
            // An inside contraction, halfway between the centroid and the worst vertex.
            for (std::size_t j = 0; j < n; ++j) xc[j] = c[j] + 0.5 * (v[worst][j] - c[j]);
            const double yc = f(xc);
            if (yc < y[worst]) {
                v[worst] = xc, y[worst] = yc;
            } else {
                // The shrink moves every vertex but the best halfway toward it, and evaluates each
                // one again.
                for (std::size_t i = 0; i <= n; ++i) {
                    if (i == best) continue;
                    for (std::size_t j = 0; j < n; ++j) v[i][j] = v[best][j] + 0.5 * (v[i][j] - v[best][j]);
                    y[i] = f(v[i]);
                }
            }
        }
    }
    // Evaluations that failed carry the largest double, so they never win here unless all failed.
    const std::size_t best = static_cast<std::size_t>(std::min_element(y.begin(), y.end()) - y.begin());
    return v[best];
}

// Latin hypercube points of the unit cube (K x NPAR, row by row).
std::vector<float> latinHypercube(int K, int NPAR, std::mt19937& gen) {
    std::vector<float> p(static_cast<std::size_t>(K) * NPAR);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<int> perm(K);
    for (int j = 0; j < NPAR; ++j) {
        std::iota(perm.begin(), perm.end(), 0);
        std::shuffle(perm.begin(), perm.end(), gen);
        // The clamp keeps every coordinate below 1.
        for (int k = 0; k < K; ++k)
            p[static_cast<std::size_t>(k) * NPAR + j] = static_cast<float>(std::min(0.999999, (perm[k] + u(gen)) / K));
    }
    return p;
}

// The points of a regular grid (the same count per parameter, cell centres).
std::vector<float> gridPoints(int K, int NPAR) {
    // q = floor(K^(1/NPAR)) and at least 2, so the count q^NPAR can differ from K. K = 100 gives q
    // = 10 (100 points) for 2 parameters and q = 4 (64 points) for 3. The 1e-9 keeps a root such
    // as 1000^(1/3) from rounding down to 9.
    int q = std::max(2, static_cast<int>(std::floor(std::pow(K, 1.0 / NPAR) + 1e-9)));
    long total = 1;
    for (int j = 0; j < NPAR; ++j) total *= q;
    std::vector<float> p(static_cast<std::size_t>(total) * NPAR);
    for (long k = 0; k < total; ++k) {
        long r = k;
        // k is read in base q, the first parameter fastest; with q = 4 the coordinates are .125,
        // .375, .625 and .875.
        for (int j = 0; j < NPAR; ++j, r /= q) p[static_cast<std::size_t>(k) * NPAR + j] = static_cast<float>((static_cast<double>(r % q) + 0.5) / q);
    }
    return p;
}

std::optional<double> finiteOr(double v) { return std::isfinite(v) ? std::optional<double>(v) : std::nullopt; }

}  // namespace

// True only when something varies and at least one spectrum has a measured file, the same two
// conditions fit() refuses without.
bool ModelFile::fits() const {
    if (impl_->m.vary.empty()) return false;
    for (const auto& s : impl_->m.spectra)
        if (!s.measured.empty()) return true;
    return false;
}

// Builds the joint problem, then searches by simplex, or by Levenberg-Marquardt with an optional
// global search. It re-evaluates the best point, forms the sandwich covariance with the linear
// terms as columns of their own, and reports values, errors, correlations, tied and linear terms
// and every spectrum at the fitted values.
ModelFit ModelFile::fit(const ModelFitOptions& options) const {
    if (impl_->m.vary.empty()) throw FileError("*ERR* " + impl_->m.file + ": nothing to fit: [vary] is empty");
    Joint J(*this);
    if (J.lanes().empty()) throw FileError("*ERR* " + impl_->m.file + ": nothing to fit against: no spectrum has a measured file");
    const int NPAR = J.NPAR(), N = J.size();
    if (NPAR > pf::MAXFIT) throw FileError("*ERR* " + impl_->m.file + ": more than " + std::to_string(pf::MAXFIT) + " parameters vary");
    pf::mf::Model& m = J.model();
    ModelFit out;
    out.modelFile = impl_->m.file;
    // The options' seed wins over the model's [fit] seed, which wins over kDefaultSeed.
    out.seed = options.seed ? *options.seed : impl_->m.fit.seed.value_or(kDefaultSeed);

    // The parameter space: bounded parameters map through the engine's change of variables.
    pf::SearchSpace sp;
    sp.NPAR = NPAR;
    std::vector<double> x0(NPAR);
    bool allBounded = true;
    for (int j = 0; j < NPAR; ++j) {
        const pf::mf::Vary& v = impl_->m.vary[static_cast<std::size_t>(j)];
        // The start values are the model's own values of the varied parameters.
        x0[j] = *pf::mf::parameter(m, v.path);
        if (v.bounds) {
            // Bounded parameters go through the search space's change of variables, and their
            // start must lie inside the bounds.
            sp.kind[j] = pf::SearchSpace::BOTH;
            sp.lo[j] = (*v.bounds)[0];
            sp.hi[j] = (*v.bounds)[1];
            if (x0[j] < sp.lo[j] || x0[j] > sp.hi[j])
                refuse(impl_->m, v.line, "vary." + v.path,
                       "the start value " + shortNumber(x0[j]) + " lies outside the bounds [" + shortNumber(sp.lo[j]) +
                           ", " + shortNumber(sp.hi[j]) + "]");
        } else {
            // A single unbounded parameter is enough to rule out the global search below.
            sp.kind[j] = pf::SearchSpace::FREE;
            allBounded = false;
        }
    }
    std::string why;
    // The start is evaluated once with the ties; a tie's own message is used when it gives one.
    if (!J.set(x0.data(), &why)) throw FileError(why.empty() ? "*ERR* " + impl_->m.file + ": the start values give no finite spectrum" : why);
    // When every spectrum's offset varies, a shift common to all of them is
    // indistinguishable from a change of g.
    {
        // Only spectra that are fitted count; the result is a warning, and the fit goes on.
        bool all = true;
        for (const Lane& L : J.lanes()) {
            const std::string p = impl_->m.spectra[L.k].name + ".offset";
            all = all && std::any_of(impl_->m.vary.begin(), impl_->m.vary.end(), [&](const pf::mf::Vary& v) { return v.path == p; });
        }
        if (all)
            out.warnings.push_back(
                "the offsets of all spectra vary: they and g are not separately determined (fix one offset, or add a field standard)");
    }

    pf::ResidualProblem prob;
    prob.NPAR = NPAR;
    prob.size = N;
    // Every evaluation of the search passes here: once the fit is stopped,
    // each one answers "no spectrum" at once, Levenberg-Marquardt ends at its
    // next iteration (prob.stopped) and the simplex within a few steps, and
    // the best point evaluated so far is kept for the end.
    const auto stopped = [&] { return options.cancel && options.cancel->load(); };
    // seenBest starts at x0 with the largest error, so the first successful evaluation replaces
    // it.
    std::vector<double> seenBest(x0);
    double seenError = std::numeric_limits<double>::max();
    const auto evalKept = [&](const double* x, double* r) {
        if (stopped() || !J.eval(x, r)) return false;
        // The mean squared weighted residual, the same measure as out.error.
        const double e = std::inner_product(r, r + N, r, 0.0) / N;
        if (e < seenError) seenError = e, std::copy(x, x + NPAR, seenBest.begin());
        return true;
    };
    prob.eval = evalKept;
    prob.stopped = stopped;
    pf::LmSettings lms;
    if (impl_->m.fit.max_iterations) lms.maxIterations = *impl_->m.fit.max_iterations;
    if (impl_->m.fit.tolerance) lms.functionTolerance = *impl_->m.fit.tolerance;

    // The search setting "None" turns the search off only when the key is written in [fit].
    const bool searchGiven = impl_->m.fit.lines.count("search") > 0;
    const std::string method = impl_->m.fit.method.value_or("");
    std::vector<double> best = x0;
    // The simplex works in search coordinates, so toModel keeps bounded parameters inside their
    // bounds; it runs no global search.
    if (method == "simplex") {
        out.method = "simplex from the start values";
        std::vector<double> u0(NPAR), step(NPAR), r(N), x(NPAR);
        for (int j = 0; j < NPAR; ++j) {
            u0[j] = sp.toSearch(j, x0[j]);
            // Bounded parameters step 0.2 in search coordinates; free ones step 5% of |x0|, at
            // least 0.001. Example: x0 = 2 gives 0.1.
            step[j] = sp.kind[j] == pf::SearchSpace::BOTH ? 0.2 : 0.05 * std::max(std::fabs(x0[j]), 0.02);
        }
        auto f = [&](const std::vector<double>& u) {
            for (int j = 0; j < NPAR; ++j) x[j] = sp.toModel(j, u[j]);
            // A failed evaluation counts as the worst possible value.
            if (!evalKept(x.data(), r.data())) return std::numeric_limits<double>::max();
            return std::inner_product(r.begin(), r.end(), r.begin(), 0.0) / N;
        };
        // The iteration cap is 200 * (NPAR + 1), for example 800 for three parameters.
        const std::vector<double> u = simplex(f, u0, step, 200 * (NPAR + 1), impl_->m.fit.tolerance.value_or(1e-10));
        for (int j = 0; j < NPAR; ++j) best[j] = sp.toModel(j, u[j]);
    } else {
        // Levenberg-Marquardt from the start values always runs first when the method is not the
        // simplex.
        pf::LmResult fromStart = pf::levenbergMarquardt(prob, sp, x0, lms);
        best = fromStart.x;
        // An unusable result never beats a global search result.
        double bestError = fromStart.usable ? fromStart.error : std::numeric_limits<double>::max();
        // Any method other than "lm" searches, unless the search is written as None.
        const bool search = method != "lm" && !(searchGiven && impl_->m.fit.search == Search::None);
        if (method == "lm" || !search) {
            out.method = "Levenberg-Marquardt from the start values";
        } else if (!allBounded) {
            out.method = "Levenberg-Marquardt from the start values";
            out.warnings.push_back("no global search: it needs bounds [low, high] on every varied parameter");
        } else {
            std::mt19937 gen(out.seed);
            // The starts from [fit], or the engine's default count for this space.
            const int K = impl_->m.fit.starts ? *impl_->m.fit.starts : pf::defaultStarts(sp, {});
            const std::vector<float> pts = impl_->m.fit.search == Search::Grid ? gridPoints(K, NPAR) : latinHypercube(K, NPAR, gen);
            // Refinements are counted from the points actually made, which the grid can make
            // differ from K.
            const int refine = pf::defaultRefined(static_cast<int>(pts.size()) / NPAR, NPAR);
            const pf::SearchOutcome so = pf::globalLm(prob, sp, pts, refine, lms);
            out.method = "global search (" + std::to_string(so.starts) + (impl_->m.fit.search == Search::Grid ? " grid" : " Latin hypercube") +
                         " points, " + std::to_string(so.refined) + " refined) and Levenberg-Marquardt";
            // The global result replaces the local one only when it is strictly better.
            if (so.best.usable && so.best.error < bestError) best = so.best.x, bestError = so.best.error;
        }
    }

    // After a stop, the best point evaluated so far replaces the search's own answer.
    if (stopped()) {
        out.cancelled = true;
        best = seenBest;
        out.warnings.push_back("the fit was stopped after " + std::to_string(J.evaluations) +
                               " evaluations: the values are the best point evaluated so far");
    }

    // The best point, its linear terms and residuals.
    if (!J.set(best.data(), &why)) throw FileError(why.empty() ? "*ERR* " + impl_->m.file + ": the fit ended on no finite spectrum" : why);
    // Taken before the Jacobian's evaluations, so the reported count covers the search alone.
    const long fitEvaluations = J.evaluations;
    std::vector<double> r0(N);
    // Solving here leaves every lane's coef and scale at their values for the best point.
    J.residuals(r0.data(), true);
    out.error = std::inner_product(r0.begin(), r0.end(), r0.begin(), 0.0) / N;
    std::vector<std::array<double, kMaxLinear>> coef;
    std::vector<double> scales;
    int L = 0;
    // These values are saved so each Jacobian step can restore them; L is the total number of
    // linear terms.
    for (const Lane& l : J.lanes()) coef.push_back(l.coef), scales.push_back(l.scale), L += l.p;

    // The Jacobian of the weighted residual: fitted parameters by central
    // differences with the linear terms held, the linear terms' own columns.
    const int M = NPAR + L;
    Eigen::MatrixXd Jm(N, M);
    std::vector<double> h(NPAR), rp(N), rm(N), x(best);
    auto restore = [&] {
        for (std::size_t q = 0; q < J.lanes().size(); ++q) J.lanes()[q].coef = coef[q], J.lanes()[q].scale = scales[q];
    };
    const int T = static_cast<int>(J.ties().size());
    Eigen::MatrixXd G(T, NPAR);  // d tied / d fitted
    std::vector<double> tp(T), tm(T);
    for (int j = 0; j < NPAR; ++j) {
        // The step is 1e-5 of |value|, at least 1e-6, and for a bounded parameter at most 1e-4 of
        // the range. Example: 500 gives 5e-3, but bounds 0 to 10 cap it at 1e-3.
        h[j] = 1e-5 * std::max(std::fabs(best[j]), 0.1);
        if (sp.kind[j] == pf::SearchSpace::BOTH) h[j] = std::min(h[j], 1e-4 * (sp.hi[j] - sp.lo[j]));
        x[j] = best[j] + h[j];
        // A failure on either side zeroes this parameter's residual column.
        bool ok = J.set(x.data());
        // The linear terms are held at the best point's values, so the column is the derivative
        // with them fixed.
        restore();
        J.residuals(rp.data(), false);
        // The tied values at each side give the tied parameters' gradient G.
        for (int t = 0; t < T; ++t) tp[t] = J.ties().value(t);
        x[j] = best[j] - h[j];
        ok = J.set(x.data()) && ok;
        restore();
        J.residuals(rm.data(), false);
        for (int t = 0; t < T; ++t) tm[t] = J.ties().value(t);
        x[j] = best[j];
        for (int i = 0; i < N; ++i) Jm(i, j) = ok ? (rp[i] - rm[i]) / (2 * h[j]) : 0.0;
        for (int t = 0; t < T; ++t) G(t, j) = (tp[t] - tm[t]) / (2 * h[j]);
    }
    // The model and lanes are left at the best point, for the fitted model's text and the spectra
    // below.
    J.set(best.data());
    restore();
    // The linear terms' columns: each spectrum's own rows only.
    Jm.rightCols(L).setZero();
    for (std::size_t q = 0, row = 0, c = NPAR; q < J.lanes().size(); ++q) {
        const Lane& l = J.lanes()[q];
        for (int t = 0; t < l.p; ++t) {
            std::size_t i2 = row;
            // The model is linear in these terms, so the derivative is exact: -column / noise.
            for (int i : l.active) Jm(static_cast<Eigen::Index>(i2++), static_cast<Eigen::Index>(c + t)) = -l.column(t, i) / l.noise;
        }
        row += l.active.size();
        c += static_cast<std::size_t>(l.p);
    }
    // C = (J'J)^-1 J' diag(r_i^2 / (1 - h_ii)) J (J'J)^-1 over the determined directions.
    Eigen::MatrixXd A = Jm.transpose() * Jm;
    // Each column is scaled to a unit diagonal so that the eigenvalue cut is independent of units.
    // An all-zero column gives d = 0 and is marked undetermined below.
    Eigen::VectorXd d = A.diagonal().cwiseSqrt();
    for (int j = 0; j < M; ++j) d(j) = d(j) > 0 ? 1.0 / d(j) : 0.0;
    const Eigen::MatrixXd As = d.asDiagonal() * A * d.asDiagonal();
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(As);
    const double emax = es.eigenvalues().cwiseAbs().maxCoeff();
    std::vector<bool> undetermined(M, false);
    Eigen::MatrixXd Ainv = Eigen::MatrixXd::Zero(M, M);
    for (int q = 0; q < M; ++q) {
        const double ev = es.eigenvalues()(q);
        const Eigen::VectorXd v = es.eigenvectors().col(q);
        // Directions with eigenvalues above 1e-10 of the largest form the pseudo-inverse. Every
        // parameter with a component above 1e-3 in a dropped direction is marked undetermined.
        if (ev > 1e-10 * emax) {
            Ainv += v * v.transpose() / ev;
        } else {
            for (int j = 0; j < M; ++j)
                if (std::fabs(v(j)) > 1e-3) undetermined[j] = true;
        }
    }
    for (int j = 0; j < M; ++j) undetermined[j] = undetermined[j] || d(j) == 0;
    // Undoes the scaling, giving the pseudo-inverse of the unscaled J'J.
    Ainv = d.asDiagonal() * Ainv * d.asDiagonal();
    Eigen::MatrixXd meat = Eigen::MatrixXd::Zero(M, M);
    for (int i = 0; i < N; ++i) {
        const Eigen::RowVectorXd ji = Jm.row(i);
        // The leverage h_ii is capped at 0.99, so a point's weight r^2 / (1 - h) grows at most a
        // hundredfold.
        const double hii = std::min(0.99, (ji * Ainv * ji.transpose())(0, 0));
        meat += ji.transpose() * ji * (r0[i] * r0[i] / (1.0 - hii));
    }
    const Eigen::MatrixXd C = Ainv * meat * Ainv;

    for (int j = 0; j < NPAR; ++j) {
        FitParameter p;
        p.path = impl_->m.vary[static_cast<std::size_t>(j)].path;
        p.start = x0[j];
        p.value = best[j];
        // A standard error is given only for a determined parameter with a non-negative variance;
        // the interval is value +/- 1.96 sigma.
        if (!undetermined[j] && C(j, j) >= 0) {
            p.sigma = std::sqrt(C(j, j));
            p.ci95 = std::array<double, 2>{p.value - 1.96 * *p.sigma, p.value + 1.96 * *p.sigma};
        }
        out.parameters.push_back(p);
        out.correlationNames.push_back(p.path);
    }
    out.correlation.assign(NPAR, std::vector<std::optional<double>>(NPAR));
    // A correlation is given only where both standard errors are positive, and only when the
    // quotient is finite.
    for (int a = 0; a < NPAR; ++a)
        for (int b = 0; b < NPAR; ++b)
            if (out.parameters[a].sigma && out.parameters[b].sigma && *out.parameters[a].sigma > 0 && *out.parameters[b].sigma > 0)
                out.correlation[a][b] = finiteOr(C(a, b) / (*out.parameters[a].sigma * *out.parameters[b].sigma));
    // Tied parameters: the covariance carried through the expression's gradient.
    for (int t = 0; t < T; ++t) {
        TiedParameter tied;
        tied.path = J.ties().path(t);
        tied.expression = J.ties().expression(t);
        tied.value = J.ties().value(t);
        bool ok = true;
        // A tied value gets no standard error when its expression depends on an undetermined
        // parameter; only the fitted parameters' block of C is used.
        for (int j = 0; j < NPAR; ++j) ok = ok && !(undetermined[j] && G(t, j) != 0);
        if (ok) {
            const Eigen::RowVectorXd g = G.row(t);
            const double v = (g * C.topLeftCorner(NPAR, NPAR) * g.transpose())(0, 0);
            if (v >= 0) tied.sigma = std::sqrt(v);
        }
        out.tied.push_back(tied);
    }
    {
        // c starts after the fitted parameters and follows the Jacobian's column order.
        int c = NPAR;
        for (const Lane& l : J.lanes())
            for (int q = 0; q < l.p; ++q, ++c) {
                LinearParameter lp;
                lp.spectrum = impl_->m.spectra[l.k].name;
                lp.name = l.name(q);
                lp.value = l.coef[q];
                if (!undetermined[c] && C(c, c) >= 0) lp.sigma = std::sqrt(C(c, c));
                out.linear.push_back(lp);
            }
    }
    for (int j = 0; j < NPAR; ++j)
        if (undetermined[j])
            out.warnings.push_back(out.parameters[j].path + " is not determined by the data (alone or with others)");

    // Every spectrum at the fitted values.
    ModelFile fitted;
    // m holds the best values and the ties applied to them, set at the best point after the
    // Jacobian.
    fitted.impl_->m = m;
    out.fittedModel = fitted.text();
    for (std::size_t k = 0; k < m.spectra.size(); ++k) {
        SpectrumFit sf;
        sf.name = m.spectra[k].name;
        const auto lane = std::find_if(J.lanes().begin(), J.lanes().end(), [&](const Lane& l) { return l.k == k; });
        // A spectrum without a measured file is simulated from the fitted model, its masks are
        // recomputed and all its points are counted.
        if (lane == J.lanes().end()) {
            const SimulatedSpectrum s = fitted.simulate(k);
            sf.field = s.field;
            sf.simulated = s.intensity;
            sf.points = static_cast<int>(s.field.size());
            sf.masked.assign(s.field.size(), false);
            for (std::size_t i = 0; i < s.field.size(); ++i)
                for (const auto& q : m.spectra[k].mask) sf.masked[i] = sf.masked[i] || (s.field[i] >= q[0] && s.field[i] <= q[1]);
        } else {
            const Lane& l = *lane;
            sf.hasMeasured = true;
            sf.field = l.es.field;
            sf.measured = l.measured;
            sf.masked = l.masked;
            sf.simulated.resize(l.sim.size());
            // The curve covers every point, masked ones included; the error below uses only the
            // active ones.
            for (std::size_t i = 0; i < l.sim.size(); ++i) sf.simulated[i] = l.model(static_cast<int>(i));
            double rss = 0;
            for (int i : l.active) rss += (l.measured[i] - sf.simulated[i]) * (l.measured[i] - sf.simulated[i]);
            sf.points = static_cast<int>(l.active.size());
            // The constructor keeps more active points than linear terms, so points is never 0
            // here.
            sf.finalError = rss / sf.points;
            sf.noise = l.noise;
            sf.noiseFrom = l.noiseFrom;
            if (sf.points > l.p) sf.reducedChi2 = rss / (sf.points - l.p) / (l.noise * l.noise);
            sf.scale = l.scale;
            // The baseline coefficients follow the scale slot when there is one.
            for (int q = 0; q < l.nb; ++q) sf.baseline.push_back(l.coef[(l.lsq ? 1 : 0) + q]);
            sf.baselineCurve.assign(l.sim.size(), 0.0);
            for (std::size_t i = 0; i < l.sim.size(); ++i)
                for (int q = 0; q < l.nb; ++q)
                    sf.baselineCurve[i] += l.coef[(l.lsq ? 1 : 0) + q] * l.column((l.lsq ? 1 : 0) + q, static_cast<int>(i));
            // The background is always the last linear term.
            if (l.hasBackground) sf.background = l.coef[l.p - 1];
        }
        out.spectra.push_back(std::move(sf));
    }
    out.evaluations = fitEvaluations;
    return out;
}

std::string ModelFit::json() const { return resultsDocument(modelFile, spectra, this); }

// Writes the program, the model file and one entry per spectrum. Values that need a measured file
// are null for spectra without one, and "fit" is null when no fit is given.
std::string resultsDocument(const std::string& modelFile, const std::vector<SpectrumFit>& spectra, const ModelFit* fit) {
    using Json = nlohmann::ordered_json;
    // An empty optional becomes a JSON null.
    auto opt = [](const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); };
    Json doc;
    doc["program"] = {{"name", "powderfit"}, {"version", POWDERFIT_VERSION}};
    doc["model_file"] = modelFile;
    Json spectraJ = Json::array();
    for (const SpectrumFit& s : spectra) {
        Json j;
        j["name"] = s.name;
        j["points"] = s.points;
        j["final_error"] = s.hasMeasured ? Json(s.finalError) : Json(nullptr);
        j["noise"] = s.hasMeasured ? Json(s.noise) : Json(nullptr);
        j["reduced_chi2"] = opt(s.reducedChi2);
        j["engine"] = s.engine;
        j["noise_from"] = s.hasMeasured ? Json(s.noiseFrom) : Json(nullptr);
        if (s.hasMeasured) {
            j["scale"] = s.scale;
            j["baseline"] = s.baseline;
            // The "background" key appears only when the spectrum has a background trace.
            if (s.background) j["background"] = *s.background;
        }
        spectraJ.push_back(j);
    }
    doc["spectra"] = spectraJ;
    if (!fit) {
        doc["fit"] = nullptr;
        // Indented by two spaces and ended by a newline.
        return doc.dump(2) + "\n";
    }
    const ModelFit& r = *fit;
    Json f;
    f["seed"] = r.seed;
    f["evaluations"] = r.evaluations;
    f["method"] = r.method;
    f["error"] = r.error;
    Json ps = Json::array();
    for (const FitParameter& p : r.parameters)
        ps.push_back({{"path", p.path},
                      {"start", p.start},
                      {"value", p.value},
                      {"stderr", opt(p.sigma)},
                      {"ci95", p.ci95 ? Json::array({(*p.ci95)[0], (*p.ci95)[1]}) : Json(nullptr)}});
    f["parameters"] = ps;
    Json ts = Json::array();
    for (const TiedParameter& t : r.tied)
        ts.push_back({{"path", t.path}, {"expression", t.expression}, {"value", t.value}, {"stderr", opt(t.sigma)}});
    f["tied"] = ts;
    Json ls = Json::array();
    for (const LinearParameter& l : r.linear)
        ls.push_back({{"spectrum", l.spectrum}, {"name", l.name}, {"value", l.value}, {"stderr", opt(l.sigma)}});
    f["linear"] = ls;
    Json cm = Json::array();
    for (const auto& row : r.correlation) {
        Json rj = Json::array();
        // Correlations that could not be formed appear as nulls in the matrix.
        for (const auto& v : row) rj.push_back(opt(v));
        cm.push_back(rj);
    }
    f["correlation"] = {{"parameters", r.correlationNames}, {"matrix", cm}};
    f["warnings"] = r.warnings;
    doc["fit"] = f;
    return doc.dump(2) + "\n";
}

}  // namespace powderfit
