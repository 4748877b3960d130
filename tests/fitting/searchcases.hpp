#pragma once
// The two fits that a global search must find from afar, shared by the
// tests (a few seeds) and the benchmark (20 and 10 seeds, timed): a
// nitroxide whose lines start 20 G away, and an axial Cu(II) in six
// parameters within wide bounds.
#include <cmath>
#include <memory>

#include "fitting/fitdrv.hpp"
#include "fitting/fittest.hpp"
#include "fitting/fitopts.hpp"
#include "simulation/simdrv.hpp"
#include "simulation/copper.hpp"
#include "simulation/simtest.hpp"

namespace pft {

// The model of a search case, fitted to its own spectrum from a start away
// from it; `found` tells whether the fit came back to the truth.
struct SearchCase {
    std::unique_ptr<pf::FitWork> w = std::make_unique<pf::FitWork>();
    pf::Model m, truth;
    pf::FitExtras options;
    void measure() {
        pf::SIMDRV(m, 0, m.NPTS, m.NSPEC, w->sim);
        for (int i = 1; i <= m.NPTS; ++i) m.YEXP(i) = m.YSIM(i);
        m.ILOAD = m.IOPT = 1;
        m.MAXIT = 500;
        m.NRESTART = 1;
        m.FTOL = 1.0e-6f;
        w->printout = false;
    }
    // g within 1e-4 (stored 0.01) and the couplings within `a` G.
    bool near(std::initializer_list<int> gs, std::initializer_list<int> as, double a) {
        for (int c : gs)
            if (std::fabs(m.X(1, c) - truth.X(1, c)) > 0.01) return false;
        for (int c : as)
            if (std::fabs(m.X(1, c) - truth.X(1, c)) > a) return false;
        return true;
    }
};

// The nitroxide (lw_pp, g_x, g_z, A_z fitted), lines 20 G up the field.
struct FarNitroxide : SearchCase {
    FarNitroxide() {
        m = oneSpeciesModel();
        m.ITHETA(1) = 2;
        setNucleus(m, 1, 1, 1.0f, 6.0f, 0.0f, 33.5f, 0.0f);
        measure();
        for (int c : {2, 4, 6, 9}) m.IFIT(1, c) = 1;
        truth = m;
        const float shift = static_cast<float>(100.0 * 2.005 * 20.0 / 3385.0);  // stored g for 20 G
        m.X(1, 2) = 3.4f;
        m.X(1, 4) -= shift;
        m.X(1, 6) -= shift;
        m.X(1, 9) = 28.0f;
        options.bounds = {{"1.lw_pp", {0.5, 8.0}}, {"1.g_x", {1.995, 2.025}}, {"1.g_z", {1.99, 2.02}}, {"1.n1.A_z", {20.0, 45.0}}};
        options.search = pf::Search::Random;
        options.method = "lm";
    }
    bool found() { return near({4, 6}, {9}, 0.05); }
};

// The Cu(II): one copper nucleus, Gaussian lines; lw_pp, lw_perp, g_perp,
// g_par, A_perp and A_par fitted from a guess.
struct WideCopper : SearchCase {
    WideCopper() {
        m = axialCopper();
        measure();
        for (int c : {2, 3, 4, 6, 7, 9}) m.IFIT(1, c) = 1;
        truth = m;
        m.X(1, 2) = 20.0f;
        m.X(1, 3) = 20.0f;
        m.X(1, 4) = pf::gToStored(2.05f);
        m.X(1, 6) = pf::gToStored(2.30f);
        m.X(1, 7) = 20.0f;
        m.X(1, 9) = 150.0f;
        options.bounds = {{"1.lw_pp", {5.0, 40.0}}, {"1.lw_perp", {5.0, 40.0}}, {"1.g_x", {2.02, 2.10}},
                          {"1.g_z", {2.15, 2.40}},  {"1.n1.A_x", {0.0, 40.0}},  {"1.n1.A_z", {100.0, 200.0}}};
        options.search = pf::Search::Random;
        options.method = "lm";
    }
    bool found() { return near({4, 6}, {9}, 0.5); }
};

// Runs the case's fit with the seed.
template <class Case>
void runSearch(Case& c, std::uint32_t seed) {
    c.w->extras = &c.options;
    pf::StringOut con;
    pf::FITDRV(c.m, *c.w, con, fixedClock(seed));
}

}  // namespace pft
