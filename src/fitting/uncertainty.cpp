#include "fitting/uncertainty.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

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

const char* const kNames[] = {"intensity", "lw_pp", "lw_perp", "g_x", "g_y", "g_z", "A_x", "A_y", "A_z", "Q"};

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

// DER_SNR noise estimate: 1.482602/sqrt(6) median |2y_i - y_(i-2) - y_(i+2)|,
// unbiased for white Gaussian noise on a signal that is smooth over 5 points.
double derSnr(const float* y, int n) {
    if (n < 5) return 0;
    Vec d;
    d.reserve(n - 4);
    for (int i = 2; i < n - 2; ++i) d.push_back(std::fabs(2.0 * y[i] - y[i - 2] - y[i + 2]));
    const std::size_t h = d.size() / 2;
    std::nth_element(d.begin(), d.begin() + h, d.end());
    double med = d[h];
    if (d.size() % 2 == 0) med = 0.5 * (med + *std::max_element(d.begin(), d.begin() + h));
    return 1.482602 / std::sqrt(6.0) * med;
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
double fieldStep(Model& m) {
    double w = 0;
    for (int s = 1; s <= m.NSPEC; ++s)
        for (int c : {2, 3}) {
            const double v = std::fabs(static_cast<double>(m.X(s, c)));
            if (v > 0 && (w == 0 || v < w)) w = v;
        }
    return 0.05 * (w > 0 ? w : 1.0);
}

// First step of column c at stored value x.
double firstStep(Model& m, int c, double x, double hField) {
    if (c <= 3) return 0.01 * std::fabs(x);  // intensity and widths: relative
    if (c <= 6) {                            // g: the step that shifts a line by hField
        const double g = std::fabs(0.01 * x + 2.0);
        return hField * 100.0 * g / std::max(std::fabs(static_cast<double>(m.HCENT)), 1.0);
    }
    if ((c - 7) % 4 < 3) return hField;  // couplings shift lines by about their own change
    return std::max(0.01 * std::fabs(x), hField);  // quadrupole: a second-order effect
}

}  // namespace

const char* parameterName(int column) {
    if (column >= 1 && column <= 6) return kNames[column - 1];
    if (column >= 7 && column <= 26) return kNames[6 + (column - 7) % 4];
    return "?";
}

int parameterNucleus(int column) { return column <= 6 ? 0 : (column - 7) / 4 + 1; }

std::string parameterLabel(const ParamUncertainty& p) {
    std::string s = "species " + std::to_string(p.species);
    if (p.nucleus > 0) s += " nucleus " + std::to_string(p.nucleus);
    return s + " " + p.name;
}

Uncertainty estimateUncertainty(Model& m, SimWork& w, const UncertaintyOptions& opt) {
    Uncertainty u;
    const int N = std::clamp(static_cast<int>(m.NPTS), 0, MAXPTS);
    u.N = N;
    forEachFlagged(m, [&](int s, int c) {
        ParamUncertainty p;
        p.species = s;
        p.nucleus = parameterNucleus(c);
        p.name = parameterName(c);
        p.column = c;
        p.value = c >= 4 && c <= 6 ? storedToG(m.X(s, c)) : m.X(s, c);
        u.parameters.push_back(std::move(p));
    });
    const int M = static_cast<int>(u.parameters.size());
    u.M = M;
    u.correlation.assign(M, std::vector<std::optional<double>>(M));
    u.noise = derSnr(m.YEXP_.data(), N);
    if (M == 0) return u;

    RestoreX restore(m);
    SIMDRV(m, 0, N, m.NSPEC, w);
    Vec r(N);
    double rss = 0;
    for (int i = 0; i < N; ++i) {
        r[i] = static_cast<double>(m.YSIM_[i]) - m.YEXP_[i];
        rss += r[i] * r[i];
    }
    // The simulation is scaled by its largest point, and which point that is
    // can change within a step: a kink that spoils the differences.  The steps
    // are therefore scaled by the point that is largest at the best point, so
    // that they follow the branch the best point lies on.
    int ms = 0;
    for (int i = 1; i < N; ++i)
        if (std::fabs(m.YSIM_[i]) > std::fabs(m.YSIM_[ms])) ms = i;
    auto pinned = [](float y) { return y != 0 ? 400.0 / std::fabs(static_cast<double>(y)) : 1.0; };
    if (N > M && u.noise > 0) u.reducedChi2 = rss / (N - M) / (u.noise * u.noise);

    // Jacobian columns in the user's units, with the relative error estimate
    // of each; a column left empty marks a parameter without a derivative.
    std::vector<std::vector<std::string>> notes(M);  // warnings of each parameter
    std::vector<Vec> col(M);
    Vec colErr(M, 0.0);
    Vec est[4] = {Vec(N), Vec(N), Vec(N), Vec(N)};  // steps 2h, h, h/2, h/4
    Vec plus(N);
    const double hField = fieldStep(m);
    for (int j = 0; j < M; ++j) {
        const ParamUncertainty& p = u.parameters[j];
        const std::string label = parameterLabel(p);
        const float x = m.X(p.species, p.column);
        const ColumnKind kind = kindOf(p.column);
        const double room = std::fabs(x - kind.switchAt);
        if (room == 0) {
            notes[j].push_back(label + " = 0, where the model gives it a special meaning; not determined");
            continue;
        }
        const double h = std::min(firstStep(m, p.column, x, hField), 0.25 * room);
        auto derivative = [&](double step, Vec& out) {
            const float xp = static_cast<float>(x + step), xm = static_cast<float>(x - step);
            m.X(p.species, p.column) = xp;
            SIMDRV(m, 0, N, m.NSPEC, w);
            const double sp = pinned(m.YSIM_[ms]);
            for (int i = 0; i < N; ++i) plus[i] = sp * m.YSIM_[i];
            m.X(p.species, p.column) = xm;
            SIMDRV(m, 0, N, m.NSPEC, w);
            m.X(p.species, p.column) = x;
            const double dx = (static_cast<double>(xp) - xm) / kind.perUser;
            const double sm = pinned(m.YSIM_[ms]);
            for (int i = 0; i < N; ++i) out[i] = (plus[i] - sm * m.YSIM_[i]) / dx;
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
        col[j] = est[pick];
        colErr[j] = best;
    }

    // Columns with a derivative, scaled to unit length so that the threshold
    // below does not depend on the parameters' units.
    std::vector<int> K;
    for (int j = 0; j < M; ++j)
        if (!col[j].empty()) K.push_back(j);
    const int k = static_cast<int>(K.size());
    std::vector<bool> determined(M, false);
    Vec C;  // covariance of the scaled parameters, k x k
    Vec scale(k), toMin(k);
    if (k > 0 && N > M) {
        std::vector<Vec> Js(k);
        double errSq = 0;
        for (int a = 0; a < k; ++a) {
            scale[a] = std::sqrt(norm2(col[K[a]]));
            Js[a] = col[K[a]];
            for (double& v : Js[a]) v /= scale[a];
            if (colErr[K[a]] <= kStable) errSq += colErr[K[a]] * colErr[K[a]];
        }
        Vec A(static_cast<std::size_t>(k) * k), V;
        for (int a = 0; a < k; ++a)
            for (int b = a; b < k; ++b) {
                double s = 0;
                for (int i = 0; i < N; ++i) s += Js[a][i] * Js[b][i];
                A[a * k + b] = A[b * k + a] = s;
            }
        jacobiEigen(A, V, k);
        // Singular values of the unit-length columns below a few times their
        // estimated error cannot be told from zero.
        const double thr = std::clamp(9.0 * errSq, kNullMin, kNullMax);
        Vec pinv(static_cast<std::size_t>(k) * k, 0.0), nullShare(k, 0.0);
        for (int e = 0; e < k; ++e) {
            const double lam = A[e * k + e];
            for (int a = 0; a < k; ++a) {
                if (lam <= thr) {
                    nullShare[a] += V[a * k + e] * V[a * k + e];
                    continue;
                }
                for (int b = 0; b < k; ++b) pinv[a * k + b] += V[a * k + e] * V[b * k + e] / lam;
            }
        }
        for (int a = 0; a < k; ++a) {
            if (nullShare[a] > kNullShare)
                notes[K[a]].push_back(parameterLabel(u.parameters[K[a]]) +
                                      ": the data determine it only in combination with other parameters; not determined");
            else
                determined[K[a]] = true;
        }

        // Middle of the sandwich: G' W G with G = D' Js, where D' changes only
        // row mx, the measured spectrum's largest point.
        int mx = 0;
        for (int i = 1; i < N; ++i)
            if (std::fabs(m.YEXP_[i]) > std::fabs(m.YEXP_[mx])) mx = i;
        // Squared residuals as the variance of each point: divided by 1 - h_ii,
        // h_ii the leverage of the point (HC2), or scaled by N/(N - M) (HC1).
        Vec omega(N);
        const double hc = static_cast<double>(N) / (N - M);
        for (int i = 0; i < N; ++i) {
            omega[i] = hc * r[i] * r[i];
            if (!opt.leverage) continue;
            double h = 0;
            for (int a = 0; a < k; ++a)
                for (int b = 0; b < k; ++b) h += Js[a][i] * pinv[a * k + b] * Js[b][i];
            omega[i] = h < 1 ? r[i] * r[i] / (1.0 - h) : 0.0;
        }
        Vec gm(k);
        for (int a = 0; a < k; ++a) gm[a] = Js[a][mx];
        if (opt.propagateScaling && m.YEXP_[mx] != 0) {
            const double ym = m.YEXP_[mx];
            for (int a = 0; a < k; ++a) {
                double s = 0;
                for (int i = 0; i < N; ++i) s += static_cast<double>(m.YEXP_[i]) * Js[a][i];
                gm[a] -= s / ym;
            }
            // Pinned at 400, the largest point's residual says nothing of its
            // noise; its neighbours' residuals do.
            double s = 0;
            int cnt = 0;
            for (int i = std::max(0, mx - kNeighbours); i <= std::min(N - 1, mx + kNeighbours); ++i)
                if (i != mx) s += omega[i], ++cnt;
            omega[mx] = cnt > 0 ? s / cnt : 0.0;
        }
        Vec Jr(k, 0.0);
        for (int a = 0; a < k; ++a)
            for (int i = 0; i < N; ++i) Jr[a] += Js[a][i] * r[i];
        for (int a = 0; a < k; ++a) {
            toMin[a] = 0;
            for (int b = 0; b < k; ++b) toMin[a] -= pinv[a * k + b] * Jr[b];
        }

        Vec B(static_cast<std::size_t>(k) * k, 0.0);
        for (int i = 0; i < N; ++i) {
            if (omega[i] == 0) continue;
            for (int a = 0; a < k; ++a) {
                const double ga = i == mx ? gm[a] : Js[a][i];
                if (ga == 0) continue;
                for (int b = 0; b < k; ++b) B[a * k + b] += omega[i] * ga * (i == mx ? gm[b] : Js[b][i]);
            }
        }
        Vec T(static_cast<std::size_t>(k) * k, 0.0);
        C.assign(static_cast<std::size_t>(k) * k, 0.0);
        for (int a = 0; a < k; ++a)
            for (int b = 0; b < k; ++b)
                for (int c = 0; c < k; ++c) T[a * k + b] += pinv[a * k + c] * B[c * k + b];
        for (int a = 0; a < k; ++a)
            for (int b = 0; b < k; ++b)
                for (int c = 0; c < k; ++c) C[a * k + b] += T[a * k + c] * pinv[c * k + b];
        for (int a = 0; a < k; ++a)  // symmetric to the last bit
            for (int b = a + 1; b < k; ++b) C[a * k + b] = C[b * k + a] = 0.5 * (C[a * k + b] + C[b * k + a]);
    } else if (N <= M) {
        u.warnings.push_back("fewer points than fitted parameters: no parameter is determined");
    }

    for (int a = 0; a < k; ++a) {
        ParamUncertainty& p = u.parameters[K[a]];
        if (!determined[K[a]]) continue;
        const double sigma = std::sqrt(std::max(C[a * k + a], 0.0)) / scale[a];
        p.sigma = sigma;
        p.ci95 = std::array<double, 2>{p.value - 1.96 * sigma, p.value + 1.96 * sigma};
        p.toMinimum = toMin[a] / scale[a];
        if (std::fabs(*p.toMinimum) > opt.offMinimumLimit * sigma)
            notes[K[a]].push_back(parameterLabel(p) + ": the fit ended " + fmt("%.1f", std::fabs(*p.toMinimum) / sigma) +
                                  " sigma from the least-squares minimum (" + fmt("%+.4g", *p.toMinimum) +
                                  "); a tighter tolerance or more restarts would move it");
        for (int b = 0; b < k; ++b) {
            const double den = std::sqrt(C[a * k + a] * C[b * k + b]);
            if (determined[K[b]] && den > 0) u.correlation[K[a]][K[b]] = C[a * k + b] / den;
        }
    }
    for (const auto& n : notes) u.warnings.insert(u.warnings.end(), n.begin(), n.end());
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
