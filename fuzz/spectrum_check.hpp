#pragma once
#include <cmath>

#include "convert/import.hpp"

// What every imported spectrum must satisfy, and the steps that follow an
// import: the axis check (which may refuse) and a resample onto a rising grid
// inside the measured range.  A broken promise stops the fuzzer.
inline void checkSpectrum(pf::imp::Spectrum s) {
    if (s.field.size() != s.intensity.size() || s.field.empty()) __builtin_trap();
    for (double v : s.intensity)
        if (!std::isfinite(v)) __builtin_trap();
    try {
        pf::imp::normaliseAxis(s, "fuzz");
    } catch (const pf::imp::ImportError&) {
        return;
    }
    if (s.field.size() < 2) return;
    pf::imp::Grid g;
    g.n = 128;
    const double lo = s.field.front(), hi = s.field.back();
    g.start = lo + 0.25 * (hi - lo);
    g.step = 0.5 * (hi - lo) / g.n;
    try {
        for (double v : pf::imp::resample(s, g, "fuzz"))
            if (!std::isfinite(v) && std::isfinite(hi - lo)) __builtin_trap();
    } catch (const pf::imp::ImportError&) {
    }
}
