// The fit options reader, the check of the options against a model, and when
// both accept and the options are cheap enough, a short fit with them and the
// uncertainty estimate that follows it.  The model is a nitroxide with six
// flagged parameters (lw_perp at 0, "as lw_pp") beside a second species with
// two, fitted to a shifted copy of itself on a sloping baseline with a sharp
// extra line.  A refusal by the reader (TextError) or the check (a message)
// is the way out, or the run's error stop (ErrStop) where the bounds hold no
// point with a spectrum; the fitted parameters must be finite and inside
// their bounds, and every number of the estimate finite.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "fitting/fitdrv.hpp"
#include "fitting/fitopts.hpp"
#include "fitting/uncertainty.hpp"
#include "report/errstop.hpp"
#include "simulation/simdrv.hpp"
#include "simulation/simtest.hpp"
#include "textio/errors.hpp"
#include "traces/loadexp.hpp"

namespace {

constexpr int kMaxStarts = 16;  // a larger search is refused by this target only: it is slow, not wrong

pf::Model startModel() {
    pf::Model m = pft::oneSpeciesModel();
    m.NPTS = 128;
    m.NSPEC = 2;
    m.ITHETA(1) = 2;
    m.X(1, 2) = 3.4f;
    m.X(1, 4) = pf::gToStored(2.0071f);
    m.X(1, 6) = pf::gToStored(2.0027f);
    pft::setNucleus(m, 1, 1, 1.0f, 6.0f, 0.0f, 31.5f, 0.0f);
    for (int c : {2, 3, 4, 6, pf::nucCol(1, 1), pf::nucCol(1, 3)}) m.IFIT(1, c) = 1;
    // Species 2: a weak isotropic line without nuclei at g = 2.
    m.ITHETA(2) = 4;
    m.ILSHAPE(2) = 1;
    for (int c = 1; c <= 6; ++c) m.X(2, c) = m.X(1, c);
    m.X(2, 1) = 0.2f;
    m.X(2, 2) = 1.0f;
    m.X(2, 4) = m.X(2, 6) = pf::gToStored(2.0f);
    m.IFIT(2, 1) = m.IFIT(2, 4) = 1;
    m.ILOAD = m.IOPT = 1;
    m.MAXIT = 40;
    m.NRESTART = 1;
    m.FTOL = 1.0e-5f;
    return m;
}

// The model with its measured spectrum: the truth simulated, on a baseline,
// scaled to 400 as the loader scales it.
const pf::Model& measured(pf::SimWork& w) {
    static const pf::Model m = [&] {
        pf::Model t = startModel();
        t.X(1, 2) = 3.0f;
        t.X(1, 4) = pf::gToStored(2.0075f);
        t.X(1, 6) = pf::gToStored(2.0023f);
        t.X(1, pf::nucCol(1, 3)) = 33.5f;
        pf::SIMDRV(t, 0, t.NPTS, t.NSPEC, w);
        pf::Model s = startModel();
        for (int i = 1; i <= s.NPTS; ++i) {
            const double u = (t.HFIELD(i) - t.HCENT) / (0.5 * s.HSWEEP);
            s.YEXP(i) = static_cast<float>(t.YSIM(i) + 30.0 + 12.0 * u + (i == 90 ? 500.0 : 0.0));
        }
        pf::scaleMeasured(s, s.NPTS, pf::measuredMax(s, s.NPTS));
        return s;
    }();
    return m;
}

void need(bool ok) {
    if (!ok) __builtin_trap();
}

void checkEstimate(const pf::Uncertainty& u) {
    for (const pf::ParamUncertainty& p : u.parameters) {
        need(std::isfinite(p.value));
        if (p.sigma) need(std::isfinite(*p.sigma) && *p.sigma >= 0);
        if (p.ci95) need(std::isfinite((*p.ci95)[0]) && std::isfinite((*p.ci95)[1]));
        if (p.toMinimum) need(std::isfinite(*p.toMinimum));
    }
    if (u.reducedChi2) need(std::isfinite(*u.reducedChi2));
    for (const auto& row : u.correlation)
        for (const auto& c : row)
            if (c) need(std::isfinite(*c) && std::fabs(*c) <= 1.0 + 1e-9);
}

// With FITOPTS_STATS set in the environment, how far the inputs got is
// printed at the end: read, checked, fitted.
struct Stats {
    long read = 0, parsed = 0, checked = 0, fitted = 0;
    ~Stats() {
        if (std::getenv("FITOPTS_STATS"))
            std::fprintf(stderr, "fitopts: %ld inputs, %ld parsed, %ld passed the check, %ld fitted\n", read, parsed,
                         checked, fitted);
    }
} stats;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ++stats.read;
    pf::FitExtras o;
    try {
        o = pf::parseFitOptions(std::string(reinterpret_cast<const char*>(data), size), "fuzz.toml");
    } catch (const pf::TextError&) {
        return 0;
    }
    ++stats.parsed;
    auto w = std::make_unique<pf::FitWork>();
    auto m = std::make_unique<pf::Model>(measured(w->sim));
    if (!pf::checkExtras(*m, o).empty()) return -1;
    ++stats.checked;
    if (o.search != powderfit::Search::None && o.starts > kMaxStarts) return -1;
    ++stats.fitted;
    const pf::SearchSpace sp = pf::searchSpaceOf(*m, o);
    w->printout = false;
    w->extras = &o;
    pf::FitClock clock;
    clock.seconds = [] { return 0.0; };
    clock.hundredths = [] { return 0; };
    clock.date = [] { return pf::Date{2026, 12, 13}; };
    clock.seed = 5;
    pf::StringOut con;
    try {
        pf::FITDRV(*m, *w, con, clock);
    } catch (const pf::ErrStop&) {
        return 0;  // bounds where the model has no spectrum, as a plain fit from such a start: the run's error stop
    }
    pf::PackedVec x{};
    const int NPAR = pf::PACKX(*m, x.data());
    need(NPAR == sp.NPAR);
    for (int j = 0; j < NPAR; ++j) {
        need(std::isfinite(x[j]));
        if (sp.kind[j] == pf::SearchSpace::BOTH || sp.kind[j] == pf::SearchSpace::LOWER)
            need(x[j] >= static_cast<float>(sp.lo[j]));
        if (sp.kind[j] == pf::SearchSpace::BOTH || sp.kind[j] == pf::SearchSpace::UPPER)
            need(x[j] <= static_cast<float>(sp.hi[j]));
    }
    try {
        checkEstimate(pf::estimateUncertainty(*m, w->sim, {}, &o));
    } catch (const pf::ErrStop&) {
        return 0;  // the fit ended where the model has no spectrum
    }
    return 0;
}
