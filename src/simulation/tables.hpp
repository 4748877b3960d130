#pragma once
#include <array>
#include <cmath>

#include "simulation/grid.hpp"

namespace pf {

// Values of the species being computed, derived from the model once per call.
struct SpeciesValues {
    float HSTART = 0, HSTEP = 0, FMHZ = 0, HNU = 0;
    float GX = 0, GY = 0, GZ = 0, LWPP = 0, LWPERP = 0, FNORM = 0, NCONF = 0, X1 = 0;
    int ISYM = 2, NNUC = 0, NPHI = 0;
    bool lorentz = true, second = false;
    ThetaBlock blk{};
    std::array<int, MAXNUC> NST{};
    std::array<float, MAXNUC> AX{}, AY{}, AZ{}, AQ{}, TX{}, TY{}, TZ{}, TXY{};
    std::array<float, NTABROW> cos2phi{};
    Linewidths lw;
};

// Resonance fields and transition probabilities of every orientation and
// projection.  Tables are indexed [theta point k-1][row-1].
struct OrientTables {
    // axial species
    std::array<float, NTHMAX> TPROB{}, HZERO{}, X2{}, G2{};
    std::array<std::array<float, NTABROW>, NTHMAX> HNUC1{}, SHIFT2{}, SHIFT3{};
    // nonaxial species
    std::array<std::array<float, NTABROW>, NTHMAX> TPROBN{}, HZERON{}, AKEFF1{}, AKEFF2{};
};

// Projection value of the m-th of nst projections: (m + (1 - nst) * 0.5) + (-1.0).
inline float projection(int m, int nst) {
    return static_cast<float>((m + (1 - nst) * 0.5) + (-1.0));
}

// Calls fn(m1, m2, m3, m4, m5) for every combination of projection numbers,
// nucleus 5 outermost and nucleus 1 innermost: the order in which the sweep
// accumulates the lines of a field point.
template <class Fn>
inline void forEachProjection(const std::array<int, MAXNUC>& NST, Fn fn) {
    for (int m5 = 1; m5 <= NST[4]; ++m5)
        for (int m4 = 1; m4 <= NST[3]; ++m4)
            for (int m3 = 1; m3 <= NST[2]; ++m3)
                for (int m2 = 1; m2 <= NST[1]; ++m2)
                    for (int m1 = 1; m1 <= NST[0]; ++m1) fn(m1, m2, m3, m4, m5);
}

// Resonance field of an axial species at theta point k (1-based) for one
// combination of projection numbers: HNUC1, then the first-order terms of
// nuclei 5 and 4, then the shifts of nuclei 3 and 2, each step rounded.
inline float axialResonance(const SpeciesValues& v, const OrientTables& t, int k, int m1, int m2, int m3, int m4,
                            int m5) {
    float HR = t.HNUC1[k - 1][m1 - 1];
    if (v.NNUC >= 4) {
        const double X2 = t.X2[k - 1], G2 = t.G2[k - 1];
        for (int n = v.NNUC; n >= 4; --n) {
            const double M = projection(n == 5 ? m5 : m4, v.NST[n - 1]);
            const double TX = v.TX[n - 1], TZ = v.TZ[n - 1];
            HR = static_cast<float>(HR - (std::sqrt((X2 * (TZ - TX) + TX) / G2) * M) / std::sqrt(G2));
        }
    }
    if (v.NNUC >= 3) HR = static_cast<float>(static_cast<double>(HR) - t.SHIFT3[k - 1][m3 - 1]);
    if (v.NNUC >= 2) HR = static_cast<float>(static_cast<double>(HR) - t.SHIFT2[k - 1][m2 - 1]);
    return HR;
}

void buildAxialTables(const SpeciesValues& v, OrientTables& t);
void buildNonaxialTables(const SpeciesValues& v, OrientTables& t);

}  // namespace pf
