#pragma once
// An axial Cu(II)-like species, shared by the benchmark's cases and the
// global search's tests.
#include "simulation/simtest.hpp"

namespace pft {

// 9.4 GHz, 3000 G centre, 800 G sweep, Gaussian lines 18 G (lw_pp) and 12 G
// (lw_perp), g 2.06 / 2.27 and one copper nucleus (spin 3/2, A 15 / 170 G).
inline pf::Model axialCopper() {
    pf::Model m = oneSpeciesModel();
    m.FREQ = 9.4f;
    m.HCENT = 3000.0f;
    m.HSWEEP = 800.0f;
    m.ILSHAPE(1) = 0;
    m.X(1, 2) = 18.0f;
    m.X(1, 3) = 12.0f;
    m.X(1, 4) = pf::gToStored(2.06f);
    m.X(1, 6) = pf::gToStored(2.27f);
    setNucleus(m, 1, 1, 1.5f, 15.0f, 0.0f, 170.0f, 0.0f);
    return m;
}

}  // namespace pft
