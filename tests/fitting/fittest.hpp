/*
 * Test helpers: a clock whose time, date and seed are fixed so fit runs repeat exactly, and a
 * one-species model whose measured spectrum is copied from its own simulation, so its starting
 * parameters already reproduce the data exactly.
 */
#pragma once
#include <memory>

#include "fitting/fitdrv.hpp"
#include "simulation/simdrv.hpp"
#include "simulation/simtest.hpp"

namespace pft {

inline pf::FitClock fixedClock(std::uint32_t seed = 7) {
    pf::FitClock c;
    c.seconds = [] { return 5000.0; };
    c.hundredths = [] { return 42; };
    c.date = [] { return pf::Date{2026, 12, 13}; };
    c.seed = seed;
    return c;
}

// A nitroxide-like model whose YEXP is its own simulation: the "true" spectrum.
inline pf::Model syntheticMeasured(pf::SimWork& w) {
    pf::Model m = oneSpeciesModel();
    m.ITHETA(1) = 2;
    setNucleus(m, 1, 1, 1.0f, 6.0f, 0.0f, 33.5f, 0.0f);
    pf::SIMDRV(m, 0, m.NPTS, m.NSPEC, w);
    for (int i = 1; i <= m.NPTS; ++i) m.YEXP(i) = m.YSIM(i);
    m.ILOAD = m.IOPT = 1;
    m.MAXIT = 500;
    m.NRESTART = 1;
    m.FTOL = 1.0e-6f;
    return m;
}

}  // namespace pft
