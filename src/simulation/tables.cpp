/*
 * Fills the orientation tables the sweeps read: one row per theta point of the species' block and,
 * for nonaxial species, one column per phi point. The axial builder derives each point's X2, G2,
 * transition probability and zero-order field. It then computes per-projection resonance terms for
 * nuclei 1 to 3, including second-order and quadrupole parts, which axialResonance later combines.
 * The nonaxial builder stores, per orientation, the probability, the zero-order field and the
 * effective couplings of nuclei 1 and 2. Every step is rounded to single precision.
 */
#include "simulation/tables.hpp"

#include <cmath>

namespace pf {

namespace {
inline float f(double v) { return static_cast<float>(v); }
}  // namespace

void buildAxialTables(const SpeciesValues& v, OrientTables& t) {
    const ThetaTables& th = thetaTables();
    const double gz2 = static_cast<double>(v.GZ) * v.GZ;
    const double gh = (static_cast<double>(v.GX) + v.GY) * 0.5;
    const float GPERP2 = f(gh * gh);
    const float GDIF2 = f(gz2 - GPERP2);

    // Per-nucleus constants of nuclei 1 to 3.
    struct NucConst {
        float E1, DZX, QA, QB, BX, CC, MI, II, II4, II2;
    } nc[3]{};
    // Only nuclei 1 to 3 get tabulated terms; axialResonance adds the first-order terms of nuclei
    // 4 and 5 for each projection.
    const int nfirst = v.NNUC < 3 ? v.NNUC : 3;
    for (int n = nfirst; n >= 1; --n) {
        const double TX = v.TX[n - 1], TZ = v.TZ[n - 1], AQ = v.AQ[n - 1];
        NucConst& c = nc[n - 1];
        c.E1 = f(TZ / gz2);
        c.DZX = f(TZ - TX);
        c.QA = f(((((GPERP2 * 2.0) * AQ) * AQ) * TZ) * TX);
        c.QB = f(((((GPERP2 * 0.5) * AQ) * AQ) * TX) * TX);
        c.BX = f(TX / (GPERP2 * 4.0));
        const double dd = c.E1 - TX / GPERP2;
        c.CC = f((GPERP2 * ((dd * dd) * gz2)) * 0.5);
        // MI is the lowest projection: nst = 4 gives MI = -1.5, II = (-2.5)(-1.5) = 3.75, II4 = 15
        // and II2 = 7.5.
        c.MI = f((1 - v.NST[n - 1]) * 0.5);
        c.II = f((c.MI - 1.0) * c.MI);
        c.II4 = f(4.0 * c.II);
        c.II2 = f(2.0 * c.II);
    }

    for (int k = 1; k <= v.blk.NTH; ++k) {
        // The theta points of this species are rows NO to NO + NTH - 1 of the shared theta table.
        const double x = th.THX[v.blk.NO + k - 1];
        const float X2 = f(x * x);
        const float G2 = f(GDIF2 * static_cast<double>(X2) + GPERP2);
        const float G4 = f(static_cast<double>(G2) * G2);
        const float G8 = f((static_cast<double>(G2) * G2) * G4);
        const float G10 = f(static_cast<double>(G8) * G2);
        const float CS = f(X2 * (1.0 - X2));
        const float S4 = f((1.0 - X2) * (1.0 - X2));
        const float TPROB = f(GPERP2 * (gz2 / G2 + 1.0));
        const float HZERO = f(v.HNU / std::sqrt(static_cast<double>(G2)));
        t.X2[k - 1] = X2;
        t.G2[k - 1] = G2;
        t.TPROB[k - 1] = TPROB;
        t.HZERO[k - 1] = HZERO;
        // Without nuclei the only line sits at the zero-order field, kept in the first HNUC1 entry
        // where a lookup of projection 1 finds it.
        if (v.NNUC < 1) {
            t.HNUC1[k - 1][0] = HZERO;
            continue;
        }
        for (int n = nfirst; n >= 1; --n) {
            const NucConst& c = nc[n - 1];
            const float K2 = f((static_cast<double>(c.DZX) * X2 + v.TX[n - 1]) / G4);
            const float K = f(std::sqrt(static_cast<double>(K2)));
            // Where the first-order coupling vanishes the second-order and
            // quadrupole terms are undefined (0/0): they are left out there.
            float B = 0, CM = 0, BI = 0, D = 0, E = 0;
            if (K2 != 0.0f) {
                B = f(((static_cast<double>(K2) * G2 + c.E1) * c.BX) / (static_cast<double>(G4) * K2));
                CM = f((static_cast<double>(c.CC) * CS) / (static_cast<double>(K2) * G8) - B);
                BI = f(static_cast<double>(c.II) * B);
                const double k5 = ((static_cast<double>(K2) * K2) * K) * G10;
                D = f((static_cast<double>(CS) * c.QA) / k5);
                E = f((static_cast<double>(c.QB) * S4) / k5);
            }
            // With K2 = 0 the terms B to E stay 0, so N and Q are 0 and each row gets the
            // first-order position alone.
            const int nst = v.NST[n - 1];
            for (int m = 1; m <= nst; ++m) {
                // Same value as projection(m, nst): m = 1..4 with nst = 4 gives -1.5, -0.5, 0.5
                // and 1.5.
                const float M = f((m + static_cast<double>(c.MI)) + (-1.0));
                const double MM = static_cast<double>(M) * M;
                const float N = f(MM * CM + BI);
                const float Q = f(((c.II4 - 8.0 * MM) - 1.0) * D - ((c.II2 - 2.0 * MM) - 1.0) * E);
                const double first = static_cast<double>(HZERO) - static_cast<double>(K) * M;
                // A first-order position of 0 leaves the second-order term out.
                const double second = (first != 0.0) ? N / first : 0.0;
                // Nucleus 1 stores its full field, while nuclei 2 and 3 store the negative of
                // their shift from HZERO. This way HNUC1 - SHIFT3 - SHIFT2 in axialResonance
                // combines the three nuclei, each second-order term using that nucleus's own
                // first-order position.
                if (n == 1)
                    t.HNUC1[k - 1][m - 1] = f((first - second) + static_cast<double>(Q) * M);
                else
                    (n == 2 ? t.SHIFT2 : t.SHIFT3)[k - 1][m - 1] =
                        f((static_cast<double>(M) * K + second) - static_cast<double>(Q) * M);
            }
        }
    }
}

void buildNonaxialTables(const SpeciesValues& v, OrientTables& t) {
    const ThetaTables& th = thetaTables();
    const double gx2 = static_cast<double>(v.GX) * v.GX;
    const double gy2 = static_cast<double>(v.GY) * v.GY;
    const double gz2 = static_cast<double>(v.GZ) * v.GZ;
    const float PB0 = f(gz2 * gx2 - gy2 * gz2);
    const float PB1 = f(gx2 * gy2 + gy2 * gz2);
    const float PA0 = f(gy2 * gz2 - gz2 * gx2);
    const float PA1 = f(gz2 * gx2 - gx2 * gy2);
    for (int j = 1; j <= v.NPHI; ++j) {
        const double c2 = v.cos2phi[j - 1];
        // GP runs linearly from gy2 at c2 = 0 to gx2 at c2 = 1, and G2 below runs from GP at X2 =
        // 0 to gz2 at X2 = 1.
        const float GP = f((gx2 - gy2) * c2 + gy2);
        const float PB = f(PB0 * c2 + PB1);
        const float PA = f(PA0 * c2 + PA1);
        float KXY1 = 0, KXY2 = 0;
        if (v.NNUC >= 2) KXY2 = f(c2 * v.TXY[1] + v.TY[1]);
        if (v.NNUC >= 1) KXY1 = f(c2 * v.TXY[0] + v.TY[0]);
        for (int k = 1; k <= v.blk.NTH; ++k) {
            const double x = th.THX[v.blk.NO + k - 1];
            const float X2 = f(x * x);
            const float G2 = f(X2 * (gz2 - GP) + GP);
            const double g22 = static_cast<double>(G2) * G2;
            t.TPROBN[k - 1][j - 1] = f((static_cast<double>(PA) * X2 + PB) / (2.0 * G2));
            t.HZERON[k - 1][j - 1] = f(v.HNU / std::sqrt(static_cast<double>(G2)));
            // An absent nucleus leaves its coupling at 0, so the sweep's a1 or a2 term adds
            // nothing to a line's distance.
            float ak1 = 0, ak2 = 0;
            if (v.NNUC >= 2) ak2 = f(std::sqrt((X2 * (static_cast<double>(v.TZ[1]) - KXY2) + KXY2) / g22));
            if (v.NNUC >= 1) ak1 = f(std::sqrt((X2 * (static_cast<double>(v.TZ[0]) - KXY1) + KXY1) / g22));
            t.AKEFF1[k - 1][j - 1] = ak1;
            t.AKEFF2[k - 1][j - 1] = ak2;
        }
    }
}

}  // namespace pf
