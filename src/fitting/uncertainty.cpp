#include "fitting/uncertainty.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "fitting/fitopts.hpp"
#include "fitting/mapping.hpp"
#include "simulation/simdrv.hpp"

namespace pf {

namespace {

using Vec = std::vector<double>;

// Two derivative estimates (steps h and h/2) agreeing this well count as stable.
constexpr double kStable = 0.02;
// Estimates differing by more than this are rounding noise: the spectrum does
// not change measurably with the parameter.
constexpr double kNoise = 0.5;
// A parameter with more than this share of its direction in the null space of
// J'J is determined only in combination with others.
constexpr double kNullShare = 0.01;
// Bounds of the eigenvalue threshold of the unit-diagonal J'J.
constexpr double kNullMin = 1.0e-12, kNullMax = 1.0e-4;
// Points on each side of the measured spectrum's largest point whose residuals
// stand in for that point's own, which the scaling pins at 400.
constexpr int kNeighbours = 8;

// Puts X back when the estimate ends, also when a simulation throws.
class RestoreX {
public:
    explicit RestoreX(Model& m) : m_(m), saved_(m.X_) {}
    ~RestoreX() { m_.X_ = saved_; }
    RestoreX(const RestoreX&) = delete;
    RestoreX& operator=(const RestoreX&) = delete;
    void now() { m_.X_ = saved_; }

private:
    Model& m_;
    std::array<float, MAXSPEC * MAXPAR> saved_;
};

double norm2(const Vec& v) {
    double s = 0;
    for (double x : v) s += x * x;
    return s;
}

// Relative difference of two derivative estimates; 0 when both vanish.
double relDiff(const Vec& a, const Vec& b) {
    double d = 0;
    for (std::size_t i = 0; i < a.size(); ++i) d += (a[i] - b[i]) * (a[i] - b[i]);
    const double n = std::max(norm2(a), norm2(b));
    return n == 0 ? 0 : std::sqrt(d / n);
}

// Eigenvalues and eigenvectors of the symmetric n x n matrix a (row-major) by
// cyclic Jacobi rotations: a becomes diagonal, the columns of v the vectors.
void jacobiEigen(Vec& a, Vec& v, int n) {
    v.assign(static_cast<std::size_t>(n) * n, 0.0);
    for (int i = 0; i < n; ++i) v[i * n + i] = 1.0;
    auto A = [&](int i, int j) -> double& { return a[i * n + j]; };
    for (int sweep = 0; sweep < 100; ++sweep) {
        double off = 0, all = 0;
        for (int p = 0; p < n; ++p)
            for (int q = 0; q < n; ++q) {
                all += A(p, q) * A(p, q);
                if (p != q) off += A(p, q) * A(p, q);
            }
        if (off <= 1.0e-30 * all) break;
        for (int p = 0; p < n; ++p)
            for (int q = p + 1; q < n; ++q) {
                const double apq = A(p, q);
                if (apq == 0) continue;
                const double theta = (A(q, q) - A(p, p)) / (2.0 * apq);
                const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
                for (int k = 0; k < n; ++k) {  // columns p and q
                    const double kp = A(k, p), kq = A(k, q);
                    A(k, p) = c * kp - s * kq;
                    A(k, q) = s * kp + c * kq;
                }
                for (int k = 0; k < n; ++k) {  // rows p and q
                    const double pk = A(p, k), qk = A(q, k);
                    A(p, k) = c * pk - s * qk;
                    A(q, k) = s * pk + c * qk;
                }
                for (int k = 0; k < n; ++k) {
                    const double kp = v[k * n + p], kq = v[k * n + q];
                    v[k * n + p] = c * kp - s * kq;
                    v[k * n + q] = s * kp + c * kq;
                }
            }
    }
}

std::string fmt(const char* f, double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

// How a parameter column is stepped: the stored value where the model changes
// the parameter's meaning (0, or g = 0 for the g values), and the factor from
// the stored form to the user's units.
struct ColumnKind {
    double switchAt;
    double perUser;  // d stored / d user value
};
ColumnKind kindOf(int c) {
    if (c >= 4 && c <= 6) return {static_cast<double>(gToStored(0.0f)), 100.0};
    return {0.0, 1.0};
}

// The field-like step: a twentieth of the narrowest linewidth of the model.
double fieldStep(const Model& m) {
    double w = 0;
    for (int s = 1; s <= m.NSPEC; ++s)
        for (int c : {2, 3}) {
            const double v = std::fabs(static_cast<double>(m.X(s, c)));
            if (v > 0 && (w == 0 || v < w)) w = v;
        }
    return 0.05 * (w > 0 ? w : 1.0);
}

// First step of column c at stored value x.
double firstStep(const Model& m, int c, double x, double hField) {
    if (c <= 3) return 0.01 * std::fabs(x);  // intensity and widths: relative
    if (c <= 6) {                            // g: the step that shifts a line by hField
        const double g = std::fabs(0.01 * x + 2.0);
        return hField * 100.0 * g / std::max(std::fabs(static_cast<double>(m.HCENT)), 1.0);
    }
    if ((c - 7) % 4 < 3) return hField;  // couplings shift lines by about their own change
    return std::max(0.01 * std::fabs(x), hField);  // quadrupole: a second-order effect
}


using Notes = std::vector<std::vector<std::string>>;  // the warnings of each parameter

// Derivatives of the residuals with respect to each parameter, in the user's
// units: an empty column marks a parameter without a usable derivative.
struct Jacobian {
    std::vector<Vec> col;
    Vec err;  // relative error estimate of each column
};

// Row i of a fitted parameter's column is weight[i] * d YSIM_i / dp: 1 for
// the plain fit; with extras the scale a at unmasked points and 0 at masked
// ones.  Linear terms (column 0) are left to the caller.
Jacobian differentiate(Model& m, SimWork& w, const std::vector<ParamUncertainty>& pars, const Vec& weight, int N,
                       Notes& notes) {
    const int M = static_cast<int>(pars.size());
    Jacobian J{std::vector<Vec>(M), Vec(M, 0.0)};
    // The simulation is scaled by its largest point, and which point that is
    // can change within a step: a kink that spoils the differences.  The steps
    // are therefore scaled by the point that is largest at the best point, so
    // that they follow the branch the best point lies on.
    int ms = 0;
    for (int i = 1; i < N; ++i)
        if (std::fabs(m.YSIM_[i]) > std::fabs(m.YSIM_[ms])) ms = i;
    auto pinned = [](float y) { return y != 0 ? 400.0 / std::fabs(static_cast<double>(y)) : 1.0; };

    Vec est[4] = {Vec(N), Vec(N), Vec(N), Vec(N)};  // steps 2h, h, h/2, h/4
    Vec plus(N);
    const double hField = fieldStep(m);
    for (int j = 0; j < M; ++j) {
        const ParamUncertainty& p = pars[j];
        if (p.column == 0) continue;
        const std::string label = parameterLabel(p);
        const float x = m.X(p.species, p.column);
        const ColumnKind kind = kindOf(p.column);
        const double room = std::fabs(x - kind.switchAt);
        if (room == 0) {
            notes[j].push_back(label + " = 0, where the model gives it a special meaning; not determined");
            continue;
        }
        const double h = std::min(firstStep(m, p.column, x, hField), 0.25 * room);
        if (static_cast<float>(x + h) == static_cast<float>(x - h)) {
            notes[j].push_back(label + " = " + fmt("%.7g", p.value) + " is too large for a step of " + fmt("%.3g", h / kind.perUser) +
                               " to change it; not determined");
            continue;
        }
        auto derivative = [&](double step, Vec& out) {
            const float xp = static_cast<float>(x + step), xm = static_cast<float>(x - step);
            if (xp == xm) {  // a step below the resolution of the value: no estimate
                std::fill(out.begin(), out.end(), 0.0);
                return;
            }
            m.X(p.species, p.column) = xp;
            SIMDRV(m, 0, N, m.NSPEC, w);
            const double sp = pinned(m.YSIM_[ms]);
            for (int i = 0; i < N; ++i) plus[i] = sp * m.YSIM_[i];
            m.X(p.species, p.column) = xm;
            SIMDRV(m, 0, N, m.NSPEC, w);
            m.X(p.species, p.column) = x;
            const double dx = (static_cast<double>(xp) - xm) / kind.perUser;
            const double sm = pinned(m.YSIM_[ms]);
            for (int i = 0; i < N; ++i) out[i] = weight[i] * (plus[i] - sm * m.YSIM_[i]) / dx;
        };
        derivative(h, est[1]);
        derivative(0.5 * h, est[2]);
        double best = relDiff(est[1], est[2]);
        int pick = 2;
        if (best > kStable) {  // try a larger and a smaller step, keep the closest pair
            derivative(2.0 * h, est[0]);
            derivative(0.25 * h, est[3]);
            const double d01 = relDiff(est[0], est[1]), d23 = relDiff(est[2], est[3]);
            if (d01 < best) best = d01, pick = 1;
            if (d23 < best) best = d23, pick = 3;
        }
        if (norm2(est[pick]) == 0 || best > kNoise) {
            notes[j].push_back(label + ": the spectrum does not change measurably with it; not determined");
            continue;
        }
        if (best > kStable)
            notes[j].push_back(label + ": derivative unstable against the step (estimates differ by " +
                               fmt("%.1f", 100.0 * best) + " %)");
        J.col[j] = est[pick];
        J.err[j] = best;
    }
    return J;
}

// The covariance and the Gauss-Newton step over the parameters that have a
// derivative (K), in units where every column of J has length 1.
struct Solution {
    std::vector<int> K;
    Vec scale;       // length of each column in the user's units
    Vec C;           // covariance, K x K
    Vec toMin;       // Gauss-Newton step
    std::vector<bool> determined;
};

// Rows of masked points (active false) are zero in J and r and count for
// nothing; N is the length of the spectrum.
Solution solve(const Jacobian& J, const Vec& r, const float* yexp, const std::vector<bool>& active, int N,
               const std::vector<ParamUncertainty>& pars, const UncertaintyOptions& opt, Notes& notes) {
    const int M = static_cast<int>(pars.size());
    const int n = static_cast<int>(std::count(active.begin(), active.end(), true));
    Solution S;
    for (int j = 0; j < M; ++j)
        if (!J.col[j].empty()) S.K.push_back(j);
    const int k = static_cast<int>(S.K.size());
    S.determined.assign(k, false);
    if (k == 0) return S;
    S.scale.resize(k);
    std::vector<Vec> Js(k);
    double errSq = 0;
    for (int a = 0; a < k; ++a) {
        S.scale[a] = std::sqrt(norm2(J.col[S.K[a]]));
        Js[a] = J.col[S.K[a]];
        for (double& v : Js[a]) v /= S.scale[a];
        if (J.err[S.K[a]] <= kStable) errSq += J.err[S.K[a]] * J.err[S.K[a]];
    }
    auto at = [k](Vec& v, int a, int b) -> double& { return v[static_cast<std::size_t>(a) * k + b]; };
    auto dot = [N](const Vec& x, const Vec& y) {
        double s = 0;
        for (int i = 0; i < N; ++i) s += x[i] * y[i];
        return s;
    };

    // Pseudo-inverse of J'J.  Singular values of the unit-length columns below
    // a few times their estimated error cannot be told from zero; a parameter
    // with a share in those directions is determined only in combination.
    Vec A(static_cast<std::size_t>(k) * k), V;
    for (int a = 0; a < k; ++a)
        for (int b = a; b < k; ++b) at(A, a, b) = at(A, b, a) = dot(Js[a], Js[b]);
    jacobiEigen(A, V, k);
    const double thr = std::clamp(9.0 * errSq, kNullMin, kNullMax);
    Vec pinv(static_cast<std::size_t>(k) * k, 0.0), nullShare(k, 0.0);
    for (int e = 0; e < k; ++e) {
        const double lam = at(A, e, e);
        for (int a = 0; a < k; ++a) {
            if (lam <= thr) {
                nullShare[a] += at(V, a, e) * at(V, a, e);
                continue;
            }
            for (int b = 0; b < k; ++b) at(pinv, a, b) += at(V, a, e) * at(V, b, e) / lam;
        }
    }
    for (int a = 0; a < k; ++a) {
        S.determined[a] = nullShare[a] <= kNullShare;
        if (!S.determined[a])
            notes[S.K[a]].push_back(parameterLabel(pars[S.K[a]]) +
                                    ": the data determine it only in combination with other parameters; not determined");
    }
    S.toMin.assign(k, 0.0);
    for (int a = 0; a < k; ++a)
        for (int b = 0; b < k; ++b) S.toMin[a] -= at(pinv, a, b) * dot(Js[b], r);

    // Squared residuals as the variance of each point: divided by 1 - h_ii,
    // h_ii the leverage of the point (HC2), or scaled by N/(N - M) (HC1).
    Vec omega(N);
    for (int i = 0; i < N; ++i) {
        omega[i] = static_cast<double>(n) / (n - M) * r[i] * r[i];
        if (!opt.leverage || !active[i]) continue;
        double h = 0;
        for (int a = 0; a < k; ++a)
            for (int b = 0; b < k; ++b) h += Js[a][i] * at(pinv, a, b) * Js[b][i];
        omega[i] = h < 1 ? r[i] * r[i] / (1.0 - h) : 0.0;
    }
    // Middle of the sandwich: G' W G with G = D' Js.  D' changes only the row
    // of mx, the measured spectrum's largest point: D = I - y e_mx' / y_mx.
    int mx = 0;
    for (int i = 1; i < N; ++i)
        if (std::fabs(yexp[i]) > std::fabs(yexp[mx])) mx = i;
    Vec gm(k);
    for (int a = 0; a < k; ++a) gm[a] = Js[a][mx];
    if (opt.propagateScaling && yexp[mx] != 0) {
        for (int a = 0; a < k; ++a) {
            double s = 0;
            for (int i = 0; i < N; ++i) s += static_cast<double>(yexp[i]) * Js[a][i];
            gm[a] -= s / yexp[mx];
        }
        // Pinned at 400, the largest point's residual says nothing of its
        // noise; its compared neighbours' residuals do (all compared points
        // when a mask covers the neighbourhood).
        double s = 0;
        int cnt = 0;
        for (int i = std::max(0, mx - kNeighbours); i <= std::min(N - 1, mx + kNeighbours); ++i)
            if (i != mx && active[i]) s += omega[i], ++cnt;
        if (cnt == 0)
            for (int i = 0; i < N; ++i)
                if (i != mx && active[i]) s += omega[i], ++cnt;
        omega[mx] = cnt > 0 ? s / cnt : 0.0;
    }
    Vec B(static_cast<std::size_t>(k) * k, 0.0);
    for (int i = 0; i < N; ++i) {
        if (omega[i] == 0) continue;
        for (int a = 0; a < k; ++a) {
            const double ga = i == mx ? gm[a] : Js[a][i];
            for (int b = 0; b < k; ++b) at(B, a, b) += omega[i] * ga * (i == mx ? gm[b] : Js[b][i]);
        }
    }
    Vec T(static_cast<std::size_t>(k) * k, 0.0);
    S.C.assign(static_cast<std::size_t>(k) * k, 0.0);
    for (int a = 0; a < k; ++a)
        for (int b = 0; b < k; ++b)
            for (int c = 0; c < k; ++c) at(T, a, b) += at(pinv, a, c) * at(B, c, b);
    for (int a = 0; a < k; ++a)
        for (int b = 0; b < k; ++b)
            for (int c = 0; c < k; ++c) at(S.C, a, b) += at(T, a, c) * at(pinv, c, b);
    for (int a = 0; a < k; ++a)  // symmetric to the last bit
        for (int b = a + 1; b < k; ++b) at(S.C, a, b) = at(S.C, b, a) = 0.5 * (at(S.C, a, b) + at(S.C, b, a));
    return S;
}

}  // namespace

double residualNoise(const std::vector<double>& r, const std::vector<bool>& active) {
    std::vector<float> kept;
    kept.reserve(r.size());
    for (std::size_t i = 0; i < r.size() && i < active.size(); ++i)
        if (active[i]) kept.push_back(static_cast<float>(r[i]));
    return derSnr(kept.data(), static_cast<int>(kept.size()));
}

int parameterNucleus(int column) { return column <= 6 ? 0 : (column - 7) / 4 + 1; }

std::string parameterLabel(const ParamUncertainty& p) {
    if (p.species == 0) return p.name;
    std::string s = "species " + std::to_string(p.species);
    if (p.nucleus > 0) s += " nucleus " + std::to_string(p.nucleus);
    return s + " " + p.name;
}

Uncertainty estimateUncertainty(Model& m, SimWork& w, const UncertaintyOptions& opt, const FitExtras* extras) {
    Uncertainty u;
    const int N = std::clamp(static_cast<int>(m.NPTS), 0, MAXPTS);
    forEachFlagged(m, [&](int s, int c) {
        ParamUncertainty p;
        p.species = s;
        p.nucleus = parameterNucleus(c);
        p.name = columnName(c);
        p.column = c;
        p.value = c >= 4 && c <= 6 ? storedToG(m.X(s, c)) : m.X(s, c);
        u.parameters.push_back(std::move(p));
    });
    const int nFit = static_cast<int>(u.parameters.size());
    if (nFit == 0) {
        u.N = N;
        u.noise = derSnr(m.YEXP_.data(), N);
        return u;
    }

    RestoreX restore(m);
    // The compared points, the weight of the fitted parameters' rows and the
    // residual: plain, YSIM - YEXP everywhere; with extras, a * YSIM +
    // baseline - YEXP at the unmasked points, the linear terms solved as the
    // fit solved them and joining the parameters with their design columns.
    std::vector<bool> active(N, true);
    Vec weight(N, 1.0), r(N, 0.0);
    std::vector<Vec> linearCols;
    if (extras) {
        const LinearDesign d = linearDesign(m, w, *extras);  // simulates
        active.assign(N, false);
        weight.assign(N, 0.0);
        for (std::size_t q = 0; q < d.points.size(); ++q) {
            const int i = d.points[q];
            active[i] = true;
            weight[i] = d.scale;
            r[i] = d.residual[q];
        }
        for (std::size_t k = 0; k < d.names.size(); ++k) {
            ParamUncertainty p;
            p.name = d.names[k];
            p.value = d.values[k];
            u.parameters.push_back(std::move(p));
            Vec col(N, 0.0);
            for (std::size_t q = 0; q < d.points.size(); ++q) col[d.points[q]] = d.columns[k][q];
            linearCols.push_back(std::move(col));
        }
    } else {
        SIMDRV(m, 0, N, m.NSPEC, w);
        for (int i = 0; i < N; ++i) r[i] = static_cast<double>(m.YSIM_[i]) - m.YEXP_[i];
    }
    u.noise = residualNoise(r, active);
    const int n = static_cast<int>(std::count(active.begin(), active.end(), true));
    const int M = static_cast<int>(u.parameters.size());
    u.N = n;
    u.M = M;
    u.correlation.assign(M, std::vector<std::optional<double>>(M));
    double rss = 0;
    for (int i = 0; i < N; ++i) rss += r[i] * r[i];
    if (n > M && u.noise > 0) u.reducedChi2 = rss / (n - M) / (u.noise * u.noise);

    Notes notes(M);
    Jacobian J = differentiate(m, w, u.parameters, weight, N, notes);
    for (int j = nFit; j < M; ++j) {
        // The scale's column is the simulation itself, zero at every compared
        // point when the masks cover all of the spectrum.
        if (norm2(linearCols[j - nFit]) == 0)
            notes[j].push_back(u.parameters[j].name + ": the simulation is zero at every compared point; not determined");
        else
            J.col[j] = std::move(linearCols[j - nFit]);
    }
    Solution S;
    if (n > M)
        S = solve(J, r, m.YEXP_.data(), active, N, u.parameters, opt, notes);
    else
        u.warnings.push_back("fewer points than fitted parameters: no parameter is determined");
    const int k = static_cast<int>(S.K.size());
    auto C = [&](int a, int b) { return S.C[static_cast<std::size_t>(a) * k + b]; };
    for (int a = 0; a < k; ++a) {
        if (!S.determined[a]) continue;
        ParamUncertainty& p = u.parameters[S.K[a]];
        const double sigma = std::sqrt(std::max(C(a, a), 0.0)) / S.scale[a];
        p.sigma = sigma;
        p.ci95 = std::array<double, 2>{p.value - 1.96 * sigma, p.value + 1.96 * sigma};
        p.toMinimum = S.toMin[a] / S.scale[a];
        if (sigma > 0 && std::fabs(*p.toMinimum) > opt.offMinimumLimit * sigma)
            notes[S.K[a]].push_back(parameterLabel(p) + ": the fit ended " + fmt("%.1f", std::fabs(*p.toMinimum) / sigma) +
                                    " sigma from the least-squares minimum (" + fmt("%+.4g", *p.toMinimum) +
                                    "); a tighter tolerance or more restarts would move it");
        for (int b = 0; b < k; ++b) {
            const double den = std::sqrt(C(a, a) * C(b, b));
            if (S.determined[b] && den > 0) u.correlation[S.K[a]][S.K[b]] = C(a, b) / den;
        }
    }
    if (extras) {  // a bound inside the interval: the linearisation does not know of it
        const SearchSpace sp = searchSpaceOf(m, *extras);
        for (int j = 0; j < nFit && j < sp.NPAR; ++j) {
            const ParamUncertainty& p = u.parameters[j];
            if (!p.ci95) continue;
            const bool g = p.column >= 4 && p.column <= 6;
            auto user = [g](double v) { return g ? v / 100.0 + 2.0 : v; };
            const bool lo = std::isfinite(sp.lo[j]) && (*p.ci95)[0] < user(sp.lo[j]);
            const bool hi = std::isfinite(sp.hi[j]) && (*p.ci95)[1] > user(sp.hi[j]);
            if (lo || hi)
                notes[j].push_back(parameterLabel(p) + ": the 95 % interval reaches past the bound " +
                                   fmt("%.7g", user(lo ? sp.lo[j] : sp.hi[j])) +
                                   "; so close to a bound the interval is only a rough guide");
        }
    }
    for (const auto& pn : notes) u.warnings.insert(u.warnings.end(), pn.begin(), pn.end());
    for (int a = 0; a < M; ++a)
        for (int b = a + 1; b < M; ++b)
            if (u.correlation[a][b] && std::fabs(*u.correlation[a][b]) > opt.correlationLimit)
                u.warnings.push_back(parameterLabel(u.parameters[a]) + " and " + parameterLabel(u.parameters[b]) +
                                     " are strongly correlated (" + fmt("%+.3f", *u.correlation[a][b]) + ")");

    restore.now();
    SIMDRV(m, 0, N, m.NSPEC, w);  // YSIM: the best point's spectrum again
    return u;
}

}  // namespace pf
