#pragma once
#include "model/model.hpp"

namespace pft {

// A model with one axial species without nuclei: 9.5 GHz, 3385 G centre,
// 160 G sweep, 512 points, Lorentzian, 3 G lines, theta code 4.
inline pf::Model oneSpeciesModel() {
    pf::Model m;
    m.FREQ = 9.5f;
    m.HCENT = 3385.0f;
    m.HSWEEP = 160.0f;
    m.NPTS = 512;
    m.NSPEC = 1;
    m.ITHETA(1) = 4;
    m.ILSHAPE(1) = 1;
    m.X(1, 1) = 1.0f;
    m.X(1, 2) = 3.0f;
    m.X(1, 4) = pf::gToStored(2.0075f);
    m.X(1, 5) = pf::gToStored(0.0f);
    m.X(1, 6) = pf::gToStored(2.0023f);
    return m;
}

// Sets nucleus n of species s: spin, A_x, A_y, A_z, quadrupole coupling.
inline void setNucleus(pf::Model& m, int s, int n, float spin, float ax, float ay, float az, float aq) {
    if (m.NNUC(s) < n) m.NNUC(s) = n;
    m.ISPIN2(s, n) = pf::spinToIspin2(spin);
    m.X(s, pf::nucCol(n, 1)) = ax;
    m.X(s, pf::nucCol(n, 2)) = ay;
    m.X(s, pf::nucCol(n, 3)) = az;
    m.X(s, pf::nucCol(n, 4)) = aq;
}

}  // namespace pft
