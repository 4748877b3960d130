#pragma once
#include "model/model.hpp"

namespace pfb {

// Fixed benchmark species; every case has theta code 4 and 512 points.
inline pf::Model baseModel(float centre, float sweep) {
    pf::Model m;
    m.FREQ = 9.5f;
    m.HCENT = centre;
    m.HSWEEP = sweep;
    m.NPTS = 512;
    m.NSPEC = 1;
    m.ITHETA(1) = 4;
    m.X(1, 1) = 1.0f;
    return m;
}

inline void nucleus(pf::Model& m, int n, float spin, float ax, float ay, float az, float q) {
    m.NNUC(1) = n;
    m.ISPIN2(1, n) = pf::spinToIspin2(spin);
    m.X(1, pf::nucCol(n, 1)) = ax;
    m.X(1, pf::nucCol(n, 2)) = ay;
    m.X(1, pf::nucCol(n, 3)) = az;
    m.X(1, pf::nucCol(n, 4)) = q;
}

// 1: nitroxide-like, one spin-1 nucleus, Lorentzian.
inline pf::Model nitroxide() {
    pf::Model m = baseModel(3385.0f, 160.0f);
    m.ILSHAPE(1) = 1;
    m.X(1, 2) = 3.0f;
    m.X(1, 4) = pf::gToStored(2.0075f);
    m.X(1, 5) = pf::gToStored(0.0f);
    m.X(1, 6) = pf::gToStored(2.0023f);
    nucleus(m, 1, 1.0f, 6.0f, 0.0f, 33.5f, 0.0f);
    return m;
}

// 2: Cu(II)-like, spin 3/2 plus four spin-1 nuclei (4 and 5 first order), Gaussian.
inline pf::Model copper() {
    pf::Model m = baseModel(3000.0f, 800.0f);
    m.FREQ = 9.4f;
    m.ILSHAPE(1) = 0;
    m.X(1, 2) = 18.0f;
    m.X(1, 3) = 12.0f;
    m.X(1, 4) = pf::gToStored(2.06f);
    m.X(1, 5) = pf::gToStored(0.0f);
    m.X(1, 6) = pf::gToStored(2.27f);
    nucleus(m, 1, 1.5f, 15.0f, 0.0f, 170.0f, 2.0f);
    nucleus(m, 2, 1.0f, 12.0f, 0.0f, 10.0f, 0.5f);
    nucleus(m, 3, 1.0f, 11.0f, 0.0f, 9.0f, 0.0f);
    nucleus(m, 4, 1.0f, 8.0f, 0.0f, 7.0f, 0.0f);
    nucleus(m, 5, 1.0f, 8.0f, 0.0f, 7.0f, 0.0f);
    return m;
}

// 3: rhombic, two spin-1/2 nuclei, 20 phi points; shape 1 Lorentzian, 0 Gaussian.
inline pf::Model rhombic(int shape) {
    pf::Model m = baseModel(3300.0f, 300.0f);
    m.ILSHAPE(1) = shape;
    m.NPHI(1) = 20;
    m.X(1, 2) = 6.0f;
    m.X(1, 3) = 8.0f;
    m.X(1, 4) = pf::gToStored(2.09f);
    m.X(1, 5) = pf::gToStored(2.05f);
    m.X(1, 6) = pf::gToStored(2.01f);
    nucleus(m, 1, 0.5f, 8.0f, 12.0f, 20.0f, 0.0f);
    nucleus(m, 2, 0.5f, 4.0f, 5.0f, 9.0f, 0.0f);
    return m;
}

// Line shapes one simulation evaluates point by point.
inline double lineShapes(pf::Model& m) {
    double nconf = 1;
    for (int n = 1; n <= m.NNUC(1); ++n) nconf *= m.ISPIN2(1, n) + 1;
    double nphi = m.X(1, 5) > 0 ? m.NPHI(1) : 1;
    return m.NPTS * nconf * 72 * nphi;
}

}  // namespace pfb
