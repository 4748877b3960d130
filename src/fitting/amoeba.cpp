/*
 * Minimises fn by a downhill simplex walk, updating SIMPLX and YVERT in place. Each pass ranks the
 * best, worst and next-worst vertices and stops once their relative spread drops below FTOL.
 * Otherwise it replaces the worst vertex by a reflected, expanded or contracted point, or shrinks
 * the whole simplex toward the best.
 */
#include "fitting/amoeba.hpp"

#include <cmath>

namespace pf {

namespace {
inline float f(double v) { return static_cast<float>(v); }
}  // namespace

void AMOEBA(Simplex& SIMPLX, VertVals& YVERT, int NPAR, float FTOL, int MAXIT, Objective& fn,
            AmoebaWork& w, Out& con) {
    auto Y = [&](int i) -> float& { return YVERT[i - 1]; };
    auto S = [&](int i, int j) -> float& { return SIMPLX[i - 1][j - 1]; };
    // The worst vertex becomes vec with value y.
    auto replaceWorst = [&](int iw, const PackedVec& vec, float y) {
        PUTVX(SIMPLX, vec.data(), iw, NPAR);
        Y(iw) = y;
    };
    const int nv = NPAR + 1;
    int NITER = 0;
    for (;;) {
        int IBEST = 1, IWORST, INEXT;
        // Seeding worst and next-worst from the first two vertices keeps them distinct before the
        // scan.
        if (Y(1) > Y(2)) {
            IWORST = 1;
            INEXT = 2;
        } else {
            IWORST = 2;
            INEXT = 1;
        }
        for (int i = 1; i <= nv; ++i) {
            if (Y(i) < Y(IBEST)) IBEST = i;
            if (Y(i) > Y(IWORST)) {
                INEXT = IWORST;
                IWORST = i;
            } else if (Y(i) > Y(INEXT) && i != IWORST) {
                INEXT = i;
            }
        }
        const double yw = Y(IWORST), yb = Y(IBEST);
        // If both values are zero, the spread below would be 0/0.
        if (yw == 0.0 && yb == 0.0) return;
        // This is the relative spread: a worst value of 3 and a best of 1 give 2*2/4 = 1.
        const float RSPREAD = f(2.0 * std::fabs(yw - yb) / (std::fabs(yw) + std::fabs(yb)));
        if (RSPREAD < FTOL) return;
        // The limit is checked after convergence, so a simplex that has converged is never
        // reported as over the limit.
        if (NITER == MAXIT) {
            con.record("Amoeba exceeding maximum iterations.");
            return;
        }
        ++NITER;
        for (int j = 1; j <= NPAR; ++j) {
            double sum = 0;
            for (int i = 1; i <= nv; ++i)
                if (i != IWORST) sum += S(i, j);
            w.CENTR[j - 1] = f(sum / NPAR);
        }
        for (int j = 1; j <= NPAR; ++j)
            w.XREFL[j - 1] = f(2.0 * w.CENTR[j - 1] - S(IWORST, j));
        const float yr = fn(w.XREFL.data());
        if (yr <= Y(IBEST)) {
            // Expansion goes twice as far from the centroid: with centroid 1 and worst 0, the
            // reflection is 2 and the trial point is 3.
            for (int j = 0; j < NPAR; ++j) w.XTRIAL[j] = f(2.0 * w.XREFL[j] - w.CENTR[j]);
            const float yt = fn(w.XTRIAL.data());
            if (yt < Y(IBEST)) replaceWorst(IWORST, w.XTRIAL, yt);
            else replaceWorst(IWORST, w.XREFL, yr);
        } else if (yr < Y(INEXT)) {
            replaceWorst(IWORST, w.XREFL, yr);
        } else {
            // After this replacement, the contraction below starts from the reflected point, since
            // it is now the worst.
            if (yr < Y(IWORST)) replaceWorst(IWORST, w.XREFL, yr);
            for (int j = 1; j <= NPAR; ++j)
                w.XTRIAL[j - 1] = f(0.5 * S(IWORST, j) + 0.5 * w.CENTR[j - 1]);
            const float yt = fn(w.XTRIAL.data());
            if (yt < Y(IWORST)) {
                replaceWorst(IWORST, w.XTRIAL, yt);
            } else {
                for (int i = 1; i <= nv; ++i) {
                    if (i == IBEST) continue;
                    // Every vertex but the best moves halfway toward the best and is evaluated
                    // again.
                    for (int j = 1; j <= NPAR; ++j) S(i, j) = f(0.5 * (static_cast<double>(S(i, j)) + S(IBEST, j)));
                    Y(i) = fn(SIMPLX[i - 1].data());
                }
            }
        }
    }
}

}  // namespace pf
