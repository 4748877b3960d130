/*
 * Implements the fit extras for the fit driver. It covers the checks of the options and the linear
 * terms: an optional least-squares scale and a baseline polynomial, solved after each simulation
 * over the unmasked field points. It also covers the change of variables that lets the simplex
 * search bounded parameters without constraints, plus a global search refined by the simplex and a
 * fit by the Levenberg-Marquardt engine. fitWithExtras must call prepareLinear and searchSpaceOf
 * before any evaluation, because ExtrasFun and FITFUN read both. Report lines for the console and
 * the printout are built here too.
 */
#include "fitting/fitopts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <numeric>

#include "fitting/engine.hpp"
#include "fitting/fitdrv.hpp"
#include "fitting/sobol.hpp"
#include "simulation/simdrv.hpp"

namespace pf {

namespace {

// A global search refines no more than this many points, or all of them when it has fewer.
constexpr int kRefine = 3;         // best points of a global search refined by the simplex

// Components 4 to 6 are held as (g - 2) * 100. For example, a bound of g = 2.0023 becomes 0.23,
// while infinite bounds pass unchanged.
bool isG(int c) { return c >= 4 && c <= 6; }
bool isWidth(int c) { return c == 2 || c == 3; }
// A bound in the user's units as the stored value (g as (g - 2) * 100).
double storedBound(int c, double v) { return isG(c) && std::isfinite(v) ? (v - 2.0) * 100.0 : v; }

std::string num(double v) {
    char b[40];
    std::snprintf(b, sizeof b, "%.7g", v);
    return b;
}

std::string fieldText(double v) {
    char b[40];
    std::snprintf(b, sizeof b, "%.3f", v);
    return b;
}

// The effective bounds of a flagged parameter in stored units: the user's,
// or the linewidth floor when any extra is given.
SearchSpace::Kind boundsOf(const Model& m, const FitExtras& o, int s, int c, double& lo, double& hi) {
    lo = -std::numeric_limits<double>::infinity();
    hi = std::numeric_limits<double>::infinity();
    const auto it = o.bounds.find(paramKey(s, c));
    if (it != o.bounds.end()) {
        lo = storedBound(c, it->second[0]);
        hi = storedBound(c, it->second[1]);
    }
    // A linewidth of 0 for lw_perp means "as lw_pp": left alone unless bounded.
    if (isWidth(c) && (c == 2 || m.X(s, c) != 0 || it != o.bounds.end())) lo = std::max(lo, LWFLOOR);
    const bool l = std::isfinite(lo), h = std::isfinite(hi);
    // Only finite ends count, so an infinite user bound gives the same kind as no bound.
    return l && h ? SearchSpace::BOTH : l ? SearchSpace::LOWER : h ? SearchSpace::UPPER : SearchSpace::FREE;
}


// The objective with extras: search coordinates to the model's units,
// simulation, linear solve, mean squared residual over the unmasked points.
class ExtrasFun : public Objective {
public:
    ExtrasFun(Model& m, FitWork& w, Out& con) : m_(m), w_(w), con_(con) {}
    // The objective sees search coordinates, but the observer gets the point in model units, as in
    // the plain fit.
    float operator()(const float* u) override {
        checkCancel(w_.observer);
        for (int j = 0; j < w_.space.NPAR; ++j) x_[j] = static_cast<float>(w_.space.toModel(j, u[j]));
        const float e = FITFUN(m_, w_.sim, con_, x_.data(), &w_.linear);
        observe(w_.observer, m_.NCALC, e, x_.data());
        return e;
    }

private:
    Model& m_;
    FitWork& w_;
    Out& con_;
    PackedVec x_{};
};

// Points of the global search in the unit cube, K x NPAR row by row: a Latin
// hypercube ("random") or a digitally shifted Sobol' sequence ("grid"), both
// from the fit's generator.
void unitPoints(Model& m, const FitClock& clock, Search kind, int K, int NPAR, std::vector<float>& p) {
    // Each column splits [0, 1) into K strata and shuffles their order by Fisher-Yates. Every
    // point then takes a random offset within its stratum. For example, with K = 4 and perm[k] =
    // 2, the value lies in [0.5, 0.75), and each column has exactly one point per stratum.
    if (kind == Search::Random) {
        p.assign(static_cast<std::size_t>(K) * NPAR, 0.0f);
        std::vector<int> perm(static_cast<std::size_t>(K));
        for (int j = 0; j < NPAR; ++j) {
            for (int k = 0; k < K; ++k) perm[k] = k;
            // For draws in [0, 1) the index lies in 0..i, as the shuffle needs.
            for (int i = K - 1; i > 0; --i) std::swap(perm[i], perm[static_cast<int>(RNDUNI(m, 1, clock) * (i + 1))]);
            for (int k = 0; k < K; ++k) p[k * NPAR + j] = static_cast<float>((perm[k] + RNDUNI(m, 1, clock)) / K);
        }
        return;
    }
    sobolPoints(m, clock, K, NPAR, p);
}

// The line that says how many refined starts ended in the best basin
// (console and printout).
void basinLine(FitWork& w, Out& con) {
    const std::string l = " Starts " + std::to_string(w.run.starts) + ", refined " + std::to_string(w.run.refined) +
                          ", ended in the best basin " + std::to_string(w.run.inBestBasin);
    con.record(l);
    w.extrasDone.push_back(l);
}

// The stored-unit size of a linewidth for each parameter of the space: the
// narrowest linewidth of the model in gauss for fields, widths and
// couplings, as a g shift at the centre field for the g values, 0 (no scale)
// for the rest.
std::vector<double> resolutionOf(const Model& m, const SearchSpace& sp) {
    // Takes the smallest nonzero |linewidth| over all species; zero widths are skipped.
    double lw = 0;
    for (int s = 1; s <= m.NSPEC; ++s)
        for (int c : {2, 3}) {
            const double v = std::fabs(static_cast<double>(m.X(s, c)));
            if (v > 0 && (lw == 0 || v < lw)) lw = v;
        }
    // If every width is 0, the fallback is four point spacings. For example, HSWEEP = 1000 and
    // NPTS = 1000 give 4 G; the max guards against NPTS = 0.
    if (lw == 0) lw = 4.0 * std::fabs(m.HSWEEP) / std::max(1, static_cast<int>(m.NPTS));
    std::vector<double> r;
    for (auto [s, c] : flaggedParams(m)) {
        // Stops at the space's size so entry j lines up with parameter j of the space.
        if (static_cast<int>(r.size()) >= sp.NPAR) break;
        // From component 7 on, the parameters come in groups of four, and the fourth of each group
        // gets no field scale.
        const bool field = c == 2 || c == 3 || (c > 6 && (c - 7) % 4 != 3);  // widths and A, not Q
        // A field shift dB moves g by about 2 dB / B, then times 100 for stored units. For
        // example, lw = 5 and HCENT = 3400 give 0.294.
        r.push_back(isG(c) && m.HCENT != 0 ? 100.0 * 2.0 * lw / std::fabs(m.HCENT) : field ? lw : 0.0);
    }
    return r;
}

int searchStarts(const Model& m, const FitExtras& o, const SearchSpace& sp) {
    // A positive starts value wins; 0 takes the count from the space and its resolutions.
    return o.starts > 0 ? o.starts : defaultStarts(sp, resolutionOf(m, sp));
}

// The fit by the least-squares engine (method "lm"): the residuals after the
// linear solve at the unmasked points, every evaluation counted, logged and
// observed as the simplex's are.  Returns the best error; X holds the best point.
float fitByEngine(Model& m, FitWork& w, Out& con, const FitClock& clock, int NPAR) {
    const LinearWork& lw = w.linear;
    ResidualProblem p;
    p.NPAR = NPAR;
    p.size = lw.n;
    PackedVec xf{};
    // Returning false for a point without a spectrum lets the engine treat that point as failed.
    p.eval = [&](const double* x, double* r) {
        checkCancel(w.observer);
        for (int j = 0; j < NPAR; ++j) xf[j] = static_cast<float>(x[j]);
        const float e = FITFUN(m, w.sim, con, xf.data(), &lw);
        observe(w.observer, m.NCALC, e, xf.data());
        if (e == std::numeric_limits<float>::max()) return false;
        // Solved again after FITFUN, because FITFUN returns only the error and the residuals need
        // the coefficients.
        const LinearTerms t = solveLinear(m, lw);
        for (int q = 0; q < lw.n; ++q) {
            const auto& T = lw.T[q];
            const double f = t.scale * m.YSIM_[lw.idx[q]] + ((t.coef[0] * T[0] + t.coef[1] * T[1]) + (t.coef[2] * T[2] + t.coef[3] * T[3]));
            r[q] = f - lw.y[q];
        }
        return true;
    };
    const FitExtras& o = *w.extras;
    const SearchSpace& sp = w.space;
    std::vector<double> x(NPAR);
    PackedVec packed{};
    PACKX(m, packed.data());
    // The engine works in model units, so the start is only clamped into the bounds, with no
    // change of variables.
    for (int j = 0; j < NPAR; ++j) x[j] = sp.clampInto(j, packed[j]);
    w.run.method = "lm";
    w.run.search = o.search;
    LmSettings lms;
    lms.maxIterations = m.MAXIT;  // the fit's "Max. iterations", per run
    LmResult best;
    if (o.search != Search::None) {
        const int K = searchStarts(m, o, sp);
        const int F = defaultRefined(K, NPAR);
        unitPoints(m, clock, o.search, K, NPAR, w.searchPoints);
        con.record("");
        con.record(" Global search: " + std::string(toWord(o.search)) + ", " + std::to_string(K) + " points, the best " + std::to_string(F) +
                   " refined by Levenberg-Marquardt");
        w.extrasDone.push_back("");
        w.extrasDone.push_back(" Global search: " + std::string(toWord(o.search)) + ", " + std::to_string(K) + " points; the best " +
                               std::to_string(F) + " refined by Levenberg-Marquardt:");
        EngineObserver eo;
        eo.refined = [&](int, int point, double startError, double error) {
            char rec[120];
            std::snprintf(rec, sizeof rec, "     point %5d   error %20.10f   after Levenberg-Marquardt %20.10f", point,
                          startError, error);
            w.extrasDone.push_back(rec);
        };
        // The search row shows the best start error over all K points, under a count of 1.
        w.RCALC[0] = 1;
        SearchOutcome s = globalLm(p, sp, w.searchPoints, F, lms, &eo);
        w.RERR[0] = static_cast<float>(*std::min_element(s.startErrors.begin(), s.startErrors.end()));
        w.run.starts = s.starts;
        w.run.refined = s.refined;
        w.run.inBestBasin = s.inBestBasin;
        basinLine(w, con);
        best = std::move(s.best);
    } else {
        std::vector<double> r(static_cast<std::size_t>(lw.n));
        // This is the count the coming evaluation will take, so the row pairs it with that
        // evaluation's error.
        w.RCALC[0] = static_cast<float>(m.NCALC + 1);
        const bool ok = p.eval(x.data(), r.data());
        // This is the same mean squared residual solveLinear reports; a point without a spectrum
        // gets the float maximum.
        w.RERR[0] = ok ? static_cast<float>(std::inner_product(r.begin(), r.end(), r.begin(), 0.0) / lw.n)
                       : std::numeric_limits<float>::max();
        best = levenbergMarquardt(p, sp, x, lms);
    }
    // The restarts: Levenberg-Marquardt again from the best point, which
    // mostly confirms it in a few evaluations.
    for (int IREST = 1; IREST <= m.NRESTART && best.usable; ++IREST) {
        w.RCALC[IREST] = static_cast<float>(m.NCALC + 1);
        w.RERR[IREST] = static_cast<float>(best.error);
        LmResult again = levenbergMarquardt(p, sp, best.x, lms);
        if (again.usable && again.error < best.error) best = std::move(again);
    }
    char rec[200];
    std::snprintf(rec, sizeof rec, " Levenberg-Marquardt: %d iterations in the last run; %s", best.iterations,
                  best.stop.c_str());
    w.extrasDone.push_back(rec);
    // If no run gave a usable point, X returns to the clamped start.
    for (int j = 0; j < NPAR; ++j) packed[j] = static_cast<float>(best.usable ? best.x[j] : x[j]);
    UNPACKX(m, packed.data());
    // The error as the simplex would report it, at the stored (float) point.
    simulateScaled(m, 0, m.NPTS, m.NSPEC, w.sim);
    return solveLinear(m, lw).error;
}

// The global search: every point evaluated, the best few refined by one run
// of the simplex each; X ends at the best refined point and row 1 of the
// restart table is that run's.  Returns its error.
float globalSearch(Model& m, FitWork& w, Objective& fn, Out& con, const FitClock& clock, int NPAR) {
    const FitExtras& o = *w.extras;
    const int K = searchStarts(m, o, w.space);
    unitPoints(m, clock, o.search, K, NPAR, w.searchPoints);
    SearchSpace& sp = w.space;
    w.searchErrors.assign(static_cast<std::size_t>(K), 0.0f);
    con.record("");
    con.record(" Global search: " + std::string(toWord(o.search)) + ", " + std::to_string(K) + " points");
    PackedVec u{};
    for (int k = 0; k < K; ++k) {
        float* x = &w.searchPoints[static_cast<std::size_t>(k) * NPAR];
        for (int j = 0; j < NPAR; ++j) {
            // Each point is turned in place from the unit cube into clamped model units, which are
            // the stored units the refinement starts from.
            x[j] = static_cast<float>(sp.clampInto(j, sp.lo[j] + (sp.hi[j] - sp.lo[j]) * x[j]));
            u[j] = static_cast<float>(sp.toSearch(j, x[j]));
        }
        w.searchErrors[k] = fn(u.data());
    }
    std::vector<int> order(static_cast<std::size_t>(K));
    for (int k = 0; k < K; ++k) order[k] = k;
    // partial_sort puts the F lowest errors first; among equal errors the order is unspecified.
    const int F = std::min(K, kRefine);
    std::partial_sort(order.begin(), order.begin() + F, order.end(),
                      [&](int a, int b) { return w.searchErrors[a] < w.searchErrors[b]; });
    w.extrasDone.push_back("");
    w.extrasDone.push_back(" Global search: " + std::string(toWord(o.search)) + ", " + std::to_string(K) + " points; the best " +
                           std::to_string(F) + " refined:");
    // This is the edge of a cube that holds one of K points. For example, K = 1000 and NPAR = 3
    // give 0.1; restartFrom spreads each refinement within that cell.
    w.space.cell = 1.0 / std::pow(static_cast<double>(K), 1.0 / NPAR);
    PackedVec best{};
    std::vector<float> refinedErrors;
    float bestErr = std::numeric_limits<float>::max(), bestCalc = 0, bestFirst = 0;
    for (int c = 0; c < F; ++c) {
        const int k = order[c];
        UNPACKX(m, &w.searchPoints[static_cast<std::size_t>(k) * NPAR]);
        con.record("");
        con.record("      Refining search point " + std::to_string(c + 1) + " of " + std::to_string(F));
        // Every refinement writes row 0, so the best one's row is saved here and put back after
        // the loop.
        const float e = restartFrom(m, w, fn, con, clock, 0, NPAR, &sp);
        char rec[120];
        std::snprintf(rec, sizeof rec, "     point %5d   error %20.10f   after the simplex %20.10f", k + 1,
                      static_cast<double>(w.searchErrors[k]), static_cast<double>(e));
        w.extrasDone.push_back(rec);
        refinedErrors.push_back(e);
        // c == 0 takes the first refinement even if its error is the float maximum, which no error
        // is less than.
        if (c == 0 || e < bestErr) {
            bestErr = e;
            PACKX(m, best.data());
            bestCalc = w.RCALC[0];
            bestFirst = w.RERR[0];
        }
    }
    // Reset so that the later restarts spread their vertices by the values again.
    w.space.cell = 0;
    w.run.starts = K;
    w.run.refined = F;
    w.run.inBestBasin = static_cast<int>(std::count_if(refinedErrors.begin(), refinedErrors.end(),
                                                       [&](float e) { return inBasin(e, bestErr); }));
    basinLine(w, con);
    UNPACKX(m, best.data());
    w.RCALC[0] = bestCalc;
    w.RERR[0] = bestFirst;
    return bestErr;
}

}  // namespace

// Returns an empty string when the options fit the model, otherwise the first problem found.
std::string checkExtras(const Model& m, const FitExtras& o) {
    // A baseline of -1 passes and means no baseline.
    if (o.baseline < -1 || o.baseline > MAXBASE) return "baseline must be a whole number from 0 to 3, not " + std::to_string(o.baseline);
    if (o.method != "simplex" && o.method != "lm") return "method must be \"simplex\" or \"lm\", not \"" + o.method + "\"";
    if (o.search != Search::None && (o.starts < 0 || o.starts > 100000))
        return "starts must be a whole number from 1 to 100000 (0: by the number of parameters), not " + std::to_string(o.starts);
    for (const auto& r : o.mask)
        if (!(std::isfinite(r[0]) && std::isfinite(r[1]) && r[0] < r[1]))
            return "a mask range must be two field values lo < hi, not [" + num(r[0]) + ", " + num(r[1]) + "]";
    const auto flagged = flaggedParams(m);
    for (const auto& entry : o.bounds) {
        const std::string& key = entry.first;
        const std::array<double, 2>& b = entry.second;
        const auto at = std::find_if(flagged.begin(), flagged.end(), [&](auto sc) { return paramKey(sc.first, sc.second) == key; });
        if (at == flagged.end()) return "bounds: '" + key + "' is not a fitted parameter of this model";
        // The NaN tests come first; !(lo < hi) also rejects equal bounds, while infinite bounds
        // pass.
        if (std::isnan(b[0]) || std::isnan(b[1]) || !(b[0] < b[1]))
            return "bounds: '" + key + "' needs [lo, hi] with lo < hi, not [" + num(b[0]) + ", " + num(b[1]) + "]";
        // A finite bound is a value the parameter (a float) takes at the edge
        // of its range; beyond the float range the change of variables yields
        // infinities and NaN instead of values.
        for (double v : b)
            if (std::isfinite(v) && !(std::fabs(storedBound(at->second, v)) <= std::numeric_limits<float>::max()))
                return "bounds: '" + key + "' has a bound beyond the values a parameter can hold, [" + num(b[0]) +
                       ", " + num(b[1]) + "]";
        // The lower bound is floored at LWFLOOR, so the upper bound must lie above it or the range
        // is empty.
        if (isWidth(at->second) && !(b[1] > LWFLOOR))
            return "bounds: '" + key + "' must allow a linewidth above " + num(LWFLOOR) + " G";
    }
    if (o.search != Search::None) {
        std::string open;
        for (auto [s, c] : flagged) {
            double lo, hi;
            if (boundsOf(m, o, s, c, lo, hi) != SearchSpace::BOTH) open += (open.empty() ? "" : ", ") + paramKey(s, c);
        }
        if (!open.empty()) return "search needs both bounds of every fitted parameter; without them: " + open;
    }
    auto lw = std::make_unique<LinearWork>();
    prepareLinear(m, o, *lw);
    // Counts the scale when solved and the baseline's order + 1 coefficients. For example, lsq
    // with baseline 2 gives 4 unknowns and needs at least 5 points.
    const int unknowns = (o.scale == Scale::Lsq ? 1 : 0) + o.baseline + 1;
    if (lw->n <= unknowns) return "the masks leave " + std::to_string(lw->n) + " points to compare; more are needed";
    return "";
}

// ---- linear terms ---------------------------------------------------------------

void prepareLinear(const Model& m, const FitExtras& o, LinearWork& lw) {
    lw.order = o.baseline;
    lw.lsq = o.scale == Scale::Lsq;
    lw.centre = m.HCENT;
    // With a zero sweep the half width is 1, so no division by zero occurs.
    lw.half = m.HSWEEP != 0 ? 0.5 * m.HSWEEP : 1.0;
    const FieldAxis axis = fieldAxis(m.HCENT, m.HSWEEP, m.NPTS);  // as the simulation lays it out
    lw.n = 0;
    const int N = std::clamp(static_cast<int>(m.NPTS), 0, MAXPTS);
    for (int i = 0; i < N; ++i) {
        const double B = axis.at(i + 1);
        // Mask ranges include both ends; a masked point gets no row at all.
        if (std::any_of(o.mask.begin(), o.mask.end(), [&](const auto& r) { return B >= r[0] && B <= r[1]; })) continue;
        const double t = (B - lw.centre) / lw.half;
        double tk = 1;
        // All powers up to MAXBASE are kept whatever the order, so the solve can use the first
        // order + 1 of them.
        for (int k = 0; k <= MAXBASE; ++k, tk *= t) lw.T[lw.n][k] = tk;
        lw.y[lw.n] = m.YEXP_[i];
        lw.idx[lw.n++] = i;
    }
    // G and Ty do not depend on the simulation, so they are summed once here rather than at every
    // evaluation.
    for (int k = 0; k <= MAXBASE; ++k) {
        lw.Ty[k] = 0;
        for (int l = 0; l <= MAXBASE; ++l) lw.G[k][l] = 0;
        for (int q = 0; q < lw.n; ++q) {
            lw.Ty[k] += lw.T[q][k] * lw.y[q];
            for (int l = 0; l <= MAXBASE; ++l) lw.G[k][l] += lw.T[q][k] * lw.T[q][l];
        }
    }
}

LinearTerms solveLinear(const Model& m, const LinearWork& lw) {
    LinearTerms t;
    t.order = lw.order;
    // With no baseline (order -1) and no lsq, p is 0 and the solve is skipped.
    const int nb = lw.order + 1, o = lw.lsq ? 1 : 0, p = o + nb;
    if (p > 0) {
        std::array<std::array<double, MAXBASE + 2>, MAXBASE + 2> A{};
        std::array<double, MAXBASE + 2> b{}, x{};
        // sum ysim^2, sum ysim y and sum t^k ysim, all four k (unused ones are cheap)
        double ss = 0, sy = 0, ts0 = 0, ts1 = 0, ts2 = 0, ts3 = 0;
        for (int q = 0; q < lw.n; ++q) {
            const double s = m.YSIM_[lw.idx[q]];
            const auto& T = lw.T[q];
            ss += s * s;
            sy += s * lw.y[q];
            ts0 += T[0] * s;
            ts1 += T[1] * s;
            ts2 += T[2] * s;
            ts3 += T[3] * s;
        }
        const double Ts[MAXBASE + 1] = {ts0, ts1, ts2, ts3};
        if (lw.lsq) {
            A[0][0] = ss;
            b[0] = sy;
            // The scale is unknown 0. Its row and column hold the simulation's sums against itself
            // and against each power of t.
            for (int k = 0; k < nb; ++k) A[0][1 + k] = A[1 + k][0] = Ts[k];
        }
        for (int k = 0; k < nb; ++k) {
            for (int l = 0; l < nb; ++l) A[o + k][o + l] = lw.G[k][l];
            // Without lsq the simulation is a fixed term, so the right side becomes the sum of t^k
            // (y - ysim).
            b[o + k] = lw.Ty[k] - (lw.lsq ? 0.0 : Ts[k]);
        }
        solveSmall(A, b, p, x);
        if (lw.lsq) t.scale = x[0];
        for (int k = 0; k < nb; ++k) t.coef[k] = x[o + k];
    }
    // Unused coefficients are 0, so the full cubic adds nothing for them.
    const double a = t.scale, c0 = t.coef[0], c1 = t.coef[1], c2 = t.coef[2], c3 = t.coef[3];
    double sum = 0;
    for (int q = 0; q < lw.n; ++q) {
        const auto& T = lw.T[q];
        const double f = a * m.YSIM_[lw.idx[q]] + ((c0 * T[0] + c1 * T[1]) + (c2 * T[2] + c3 * T[3]));
        const double d = f - lw.y[q];
        sum += d * d;
    }
    // Rounded as the plain spectral error rounds, so that bounds alone give its values.
    const float s = static_cast<float>(sum);
    // With no points the error is 0.
    t.error = lw.n > 0 ? static_cast<float>(s / static_cast<double>(static_cast<float>(lw.n))) : 0.0f;
    return t;
}

std::vector<std::pair<std::string, double>> linearTerms(const LinearWork& lw, const LinearTerms& t) {
    std::vector<std::pair<std::string, double>> r;
    // The order matches linearDesign's columns: the scale first when solved, then c0 upwards.
    if (lw.lsq) r.emplace_back("scale", t.scale);
    for (int k = 0; k <= t.order; ++k) r.emplace_back("baseline.c" + std::to_string(k), t.coef[k]);
    return r;
}

double baselineAt(const LinearWork& lw, const LinearTerms& t, const Model& m, int i) {
    // i counts from 0 while the axis counts from 1.
    const double tt = (fieldAxis(m.HCENT, m.HSWEEP, m.NPTS).at(i + 1) - lw.centre) / lw.half;
    double v = 0, tk = 1;
    for (int k = 0; k <= t.order; ++k, tk *= tt) v += t.coef[k] * tk;
    return v;
}

// ---- bounds ------------------------------------------------------------------

double SearchSpace::toModel(int j, double u) const {
    switch (kind[j]) {
        // Any u lands in [lo, hi]. The sine form lets the simplex move freely while the parameter
        // stays in bounds.
        case BOTH: return lo[j] + (hi[j] - lo[j]) * (1.0 + std::sin(u)) * 0.5;
        // This never goes below lo and equals lo at u = 0. For example, lo = 0 and u = 2 give -1 +
        // sqrt(5), about 1.236.
        case LOWER: return lo[j] - 1.0 + std::sqrt(u * u + 1.0);
        case UPPER: return hi[j] + 1.0 - std::sqrt(u * u + 1.0);
        default: return u;
    }
}

double SearchSpace::clampInto(int j, double x) const {
    if (kind[j] == BOTH || kind[j] == LOWER) x = std::max(x, lo[j]);
    if (kind[j] == BOTH || kind[j] == UPPER) x = std::min(x, hi[j]);
    return x;
}

double SearchSpace::toSearch(int j, double x) const {
    // Clamping first keeps the square-root and asin arguments in range. For example, x = 1.236
    // with lo = 0 gives a = 2.236 and u = sqrt(4) = 2, which round-trips.
    x = clampInto(j, x);
    switch (kind[j]) {
        case BOTH: return std::asin(std::clamp(2.0 * (x - lo[j]) / (hi[j] - lo[j]) - 1.0, -1.0, 1.0));
        case LOWER: {
            const double a = x - lo[j] + 1.0;
            return std::sqrt(a * a - 1.0);
        }
        case UPPER: {
            const double a = hi[j] - x + 1.0;
            return std::sqrt(a * a - 1.0);
        }
        default: return x;
    }
}

SearchSpace searchSpaceOf(const Model& m, const FitExtras& o) {
    SearchSpace sp;
    for (auto [s, c] : flaggedParams(m)) {
        // Parameters beyond MAXFIT get no entry; the count stops at the capacity of the arrays.
        if (sp.NPAR >= MAXFIT) break;
        const int j = sp.NPAR++;
        sp.kind[j] = boundsOf(m, o, s, c, sp.lo[j], sp.hi[j]);
    }
    return sp;
}

// ---- the fit ---------------------------------------------------------------------

float fitWithExtras(Model& m, FitWork& w, Out& con, const FitClock& clock, int NPAR) {
    prepareLinear(m, *w.extras, w.linear);
    w.space = searchSpaceOf(m, *w.extras);
    w.extrasDone.clear();
    ExtrasFun fn(m, w, con);
    // Cleared so a second fit does not report the first fit's search counts.
    w.run = FitRun{};
    w.run.search = w.extras->search;
    float YBEST = 0;
    int first = 0;
    if (w.extras->method == "lm") {
        YBEST = fitByEngine(m, w, con, clock, NPAR);
        // The engine has already filled all rows up to NRESTART, so the loop below runs no
        // simplex.
        first = m.NRESTART + 1;
    } else if (w.extras->search != Search::None) {
        YBEST = globalSearch(m, w, fn, con, clock, NPAR);
        // Row 0 belongs to the search, so the simplex restarts start at row 1.
        first = 1;
    }
    for (int IREST = first; IREST <= m.NRESTART; ++IREST) YBEST = restartFrom(m, w, fn, con, clock, IREST, NPAR, &w.space);
    // XFIT takes the final X for the printout.
    PACKX(m, w.XFIT.data());
    // The linear terms of the best point (the last point simulated is in general another).
    w.terms = LinearTerms{};
    w.terms.order = w.linear.order;
    // If this simulation fails, the terms stay zero with just the order set.
    if (simulateScaled(m, 0, m.NPTS, m.NSPEC, w.sim)) w.terms = solveLinear(m, w.linear);
    return YBEST;
}

LinearDesign linearDesign(Model& m, SimWork& w, const FitExtras& o) {
    auto lw = std::make_unique<LinearWork>();
    prepareLinear(m, o, *lw);
    // Simulates at the current X, then solves once and builds the residuals and columns at the
    // unmasked points.
    SIMDRV(m, 0, m.NPTS, m.NSPEC, w);
    const LinearTerms t = solveLinear(m, *lw);
    LinearDesign d;
    d.scale = t.scale;
    for (int q = 0; q < lw->n; ++q) {
        const int i = lw->idx[q];
        d.points.push_back(i);
        double f = t.scale * m.YSIM_[i];
        for (int k = 0; k <= t.order; ++k) f += t.coef[k] * lw->T[q][k];
        d.residual.push_back(f - m.YEXP_[i]);
    }
    const auto terms = linearTerms(*lw, t);
    for (std::size_t j = 0; j < terms.size(); ++j) {
        d.names.push_back(terms[j].first);
        d.values.push_back(terms[j].second);
        // d r / d scale is the simulation (k = -1); d r / d c_k is t^k.
        const int k = static_cast<int>(j) - (lw->lsq ? 1 : 0);
        std::vector<double> col;
        for (int q = 0; q < lw->n; ++q) col.push_back(k < 0 ? static_cast<double>(m.YSIM_[lw->idx[q]]) : lw->T[q][k]);
        d.columns.push_back(col);
    }
    return d;
}

// ---- report lines ---------------------------------------------------------------

std::vector<std::string> extrasLines(const FitExtras& o) {
    std::vector<std::string> r;
    r.push_back("");
    r.push_back(" Fit options :");
    r.push_back("");
    // A baseline of -1 prints as none.
    r.push_back("     Baseline order               = " + (o.baseline >= 0 ? std::to_string(o.baseline) : std::string("none")));
    r.push_back("     Scale                        = " + std::string(toWord(o.scale)));
    for (const auto& b : o.mask) r.push_back("     Masked field range (G)       = " + fieldText(b[0]) + " .. " + fieldText(b[1]));
    for (const auto& [key, b] : o.bounds) {
        std::string name = "     Bounds " + key;
        // The label is padded and cut to exactly 34 columns, so the "=" signs line up with the
        // other lines.
        name.resize(std::max<std::size_t>(name.size(), 34), ' ');
        r.push_back(name.substr(0, 34) + "= " + num(b[0]) + " .. " + num(b[1]));
    }
    // The default simplex method is not listed.
    if (o.method != "simplex") r.push_back("     Method                       = " + o.method);
    if (o.search != Search::None)
        r.push_back("     Global search                = " + std::string(toWord(o.search)) + ", " +
                    (o.starts > 0 ? std::to_string(o.starts) : std::string("default")) + " starts");
    return r;
}

std::vector<std::string> linearLines(const LinearWork& lw, const LinearTerms& t) {
    std::vector<std::string> r;
    char rec[160];
    if (lw.lsq) {
        std::snprintf(rec, sizeof rec, " Scale factor           = %15.7g", t.scale);
        r.push_back(rec);
    }
    if (t.order >= 0) {
        r.push_back(" Baseline c0 + c1 t + ... with t = (B - " + fieldText(lw.centre) + " G) / " + fieldText(lw.half) +
                    " G, on the 400 scale of the measured spectrum :");
        for (int k = 0; k <= t.order; ++k) {
            std::snprintf(rec, sizeof rec, "     c%d = %15.7g", k, t.coef[k]);
            r.push_back(rec);
        }
    }
    return r;
}

}  // namespace pf

bool powderfit::FitExtras::any() const {
    // True as soon as any option differs from its default, which selects the fit with extras in
    // FITDRV.
    return baseline >= 0 || scale != Scale::Max || !mask.empty() || !bounds.empty() || search != Search::None || method != "simplex";
}
