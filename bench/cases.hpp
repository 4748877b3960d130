#pragma once
#include "model/model.hpp"
#include "simulation/copper.hpp"
#include "simulation/simtest.hpp"

namespace pfb {

using pft::setNucleus;

// Fixed benchmark species; every case has theta code 4 and 512 points.

// 1: nitroxide-like, one spin-1 nucleus, Lorentzian.
inline pf::Model nitroxide() {
    pf::Model m = pft::oneSpeciesModel();
    setNucleus(m, 1, 1, 1.0f, 6.0f, 0.0f, 33.5f, 0.0f);
    return m;
}

// 2: Cu(II)-like, spin 3/2 plus four spin-1 nuclei (4 and 5 first order), Gaussian.
inline pf::Model copper() {
    pf::Model m = pft::axialCopper();
    m.X(1, pf::nucCol(1, 4)) = 2.0f;  // the copper's quadrupole coupling
    setNucleus(m, 1, 2, 1.0f, 12.0f, 0.0f, 10.0f, 0.5f);
    setNucleus(m, 1, 3, 1.0f, 11.0f, 0.0f, 9.0f, 0.0f);
    setNucleus(m, 1, 4, 1.0f, 8.0f, 0.0f, 7.0f, 0.0f);
    setNucleus(m, 1, 5, 1.0f, 8.0f, 0.0f, 7.0f, 0.0f);
    return m;
}

// 3: rhombic, two spin-1/2 nuclei, 20 phi points; shape 1 Lorentzian, 0 Gaussian.
inline pf::Model rhombic(int shape) {
    pf::Model m = pft::oneSpeciesModel();
    m.HCENT = 3300.0f;
    m.HSWEEP = 300.0f;
    m.ILSHAPE(1) = shape;
    m.NPHI(1) = 20;
    m.X(1, 2) = 6.0f;
    m.X(1, 3) = 8.0f;
    m.X(1, 4) = pf::gToStored(2.09f);
    m.X(1, 5) = pf::gToStored(2.05f);
    m.X(1, 6) = pf::gToStored(2.01f);
    setNucleus(m, 1, 1, 0.5f, 8.0f, 12.0f, 20.0f, 0.0f);
    setNucleus(m, 1, 2, 0.5f, 4.0f, 5.0f, 9.0f, 0.0f);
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
