/*
 * Builds the theta quadrature once and derives per-species grid values from it. gaussLegendre
 * finds the non-negative nodes of a rule by Newton steps on the Legendre recurrence. makeTables
 * lays five rules end to end into positions 1 to 164, and thetaTables keeps that result in a
 * function-local static. buildLinewidths reads a block's nodes from those tables starting at NO,
 * so a block's NO and NTH must index inside them.
 */
#include "simulation/grid.hpp"

#include <cmath>

namespace pf {

namespace {

// Fills positions pos.. with the non-negative nodes of the n-point rule in
// descending order, and their weights times wscale.
int gaussLegendre(int n, int pos, double wscale, ThetaTables& t) {
    const long double pi = 3.141592653589793238462643383279502884L;
    const int half = (n + 1) / 2;
    for (int i = 1; i <= half; ++i) {
        // Starting guess near the i-th largest root; for n = 20 and i = 1 it is cos(0.75π / 20.5)
        // ≈ 0.9934, close to the root 0.99313.
        long double x = std::cos(pi * (i - 0.25L) / (n + 0.5L));
        long double dp = 0;
        for (int it = 0; it < 100; ++it) {
            long double p0 = 1, p1 = x;
            for (int k = 2; k <= n; ++k) {
                long double p2 = ((2 * k - 1) * x * p1 - (k - 1) * p0) / k;
                p0 = p1;
                p1 = p2;
            }
            // The derivative comes from the last two polynomials: P_n'(x) = n (x P_n - P_{n-1}) /
            // (x^2 - 1).
            dp = n * (x * p1 - p0) / (x * x - 1);
            long double dx = p1 / dp;
            x -= dx;
            // Stops once the Newton correction is below 1e-19, or after 100 steps at most.
            if (std::fabs(dx) < 1e-19L) break;
        }
        // Derivative at the converged node for the weight.
        long double p0 = 1, p1 = x;
        for (int k = 2; k <= n; ++k) {
            long double p2 = ((2 * k - 1) * x * p1 - (k - 1) * p0) / k;
            p0 = p1;
            p1 = p2;
        }
        dp = n * (x * p1 - p0) / (x * x - 1);
        // Zeroed only after dp is taken, so the weight uses the derivative at the converged root
        // while the node is stored as exactly zero.
        if (n % 2 == 1 && i == half) x = 0;  // the middle node of an odd rule
        long double w = 2 / ((1 - x * x) * dp * dp);
        t.THX[pos] = static_cast<float>(x);
        t.THW[pos] = static_cast<float>(w * wscale);
        ++pos;
    }
    return pos;
}

ThetaTables makeTables() {
    ThetaTables t;
    // Each rule fills (n + 1) / 2 positions: 10 + 18 + 30 + 34 + 72 = 164.
    int pos = 1;
    pos = gaussLegendre(20, pos, 1.0, t);
    pos = gaussLegendre(35, pos, 1.0, t);
    pos = gaussLegendre(60, pos, 1.0, t);
    pos = gaussLegendre(68, pos, 1.0, t);
    gaussLegendre(144, pos, 10.0, t);
    return t;
}

}  // namespace

const ThetaTables& thetaTables() {
    static const ThetaTables tables = makeTables();
    return tables;
}

ThetaBlock selectBlock(int itheta) {
    ThetaRange r = thetaRange(itheta);
    int nth = r.MO - r.NO + 1;
    // A block of 72 points has the size of the 144-point rule's half, whose weights were stored
    // times 10; FTH is 0.1 for that size and 1 for all others.
    return {r.NO, r.MO, nth, nth == 72 ? 0.1f : 1.0f};
}

void phiPoints(int nphi, float* cos2) {
    for (int j = 1; j <= nphi; ++j) {
        // The angle is (2j - 1)π / (4 nphi), the midpoint of the j-th interval; nphi = 2 gives π/8
        // and 3π/8.
        float c = static_cast<float>(std::cos(((j * 2.0) + (-1.0)) * 3.1415927 / (nphi * 4.0)));
        cos2[j - 1] = static_cast<float>(static_cast<double>(c) * c);
    }
}

void buildLinewidths(float LWPP, float LWPERP, const ThetaBlock& b, Linewidths& lw) {
    const ThetaTables& t = thetaTables();
    // A zero perpendicular width means the same width in both directions.
    if (LWPERP == 0.0f) LWPERP = LWPP;
    const double pp = LWPP, pe = LWPERP;
    const float d = static_cast<float>(pp * pp - pe * pe);
    const float p = static_cast<float>(pe * pe);
    for (int k = 1; k <= b.NTH; ++k) {
        const double x = t.THX[b.NO + k - 1];
        // lwsq = (pp² - pe²) x² + pe²; for example pp = 2, pe = 1 and x = 0.5 give 1.75.
        const float lwsq = static_cast<float>((d * x) * x + p);
        const float w = static_cast<float>(std::sqrt(static_cast<double>(lwsq)));
        lw.LWSQ[k - 1] = lwsq;
        // The cutoff is 2.5 widths, and RLW3 holds 1/w³.
        lw.LWCUT[k - 1] = static_cast<float>((w * 5.0) * 0.5);
        lw.RLW3[k - 1] = static_cast<float>(1.0 / (static_cast<double>(w) * w * w));
    }
}

}  // namespace pf
