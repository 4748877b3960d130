// Simulation and fit speed: each case runs with the point-by-point reference
// sweep and with the fast sweep, side by side.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "cases.hpp"
#include "engine/engine.hpp"
#include "powderfit/modelfile.hpp"
#include "fitting/fitdrv.hpp"
#include "fitting/fitopts.hpp"
#include "fitting/searchcases.hpp"
#include "fitting/uncertainty.hpp"
#include "simulation/gauss_batch.hpp"
#include "simulation/simdrv.hpp"
#include "traces/simfile.hpp"

namespace {

void simulate(benchmark::State& st, pf::Model (*make)(), bool reference, int threads = 0) {
    pf::Model m = make();
    auto w = std::make_unique<pf::SimWork>();
    w->reference = reference;
    w->threads = threads;
    for (auto _ : st) {
        pf::SIMDRV(m, 0, m.NPTS, m.NSPEC, *w);
        benchmark::DoNotOptimize(m.YSIM_.data());
    }
    st.counters["sims/s"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
    st.counters["shapes/s"] =
        benchmark::Counter(pfb::lineShapes(m) * static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}

pf::Model rhombicL() { return pfb::rhombic(1); }
pf::Model rhombicG() { return pfb::rhombic(0); }

// The nitroxide case fitted to its own spectrum: five parameters flagged and
// started 10 % off, two runs of the minimiser, no printout.
pf::Model fitCase(pf::FitWork& w) {
    pf::Model m = pfb::nitroxide();
    pf::SIMDRV(m, 0, m.NPTS, m.NSPEC, w.sim);
    for (int i = 1; i <= m.NPTS; ++i) m.YEXP(i) = m.YSIM(i);
    for (int c : {2, 4, 6, 7, 9}) {
        m.X(1, c) *= 1.1f;
        m.IFIT(1, c) = 1;
    }
    m.NRESTART = 1;
    m.MAXIT = 200;
    m.FTOL = 1.0e-6f;
    m.PRTFILE = pf::blankName("/dev/null");
    return m;
}

pf::FitClock seeded() {
    pf::FitClock clock = pf::FitClock::system();
    clock.seed = 12345;
    return clock;
}

// 4: a whole fit of the nitroxide case.
void fit(benchmark::State& st, bool reference) {
    for (auto _ : st) {
        st.PauseTiming();
        auto w = std::make_unique<pf::FitWork>();
        w->sim.reference = reference;
        pf::Model m = fitCase(*w);
        pf::StringOut con;
        st.ResumeTiming();
        pf::FITDRV(m, *w, con, seeded());
        st.counters["evaluations"] = m.NCALC;
    }
}

// 5: the linear solve of one evaluation of a fit with extras, with the most
// unknowns (a cubic baseline and the scale); compare with one simulation of
// the nitroxide case on one thread.
void linearSolve(benchmark::State& st) {
    auto w = std::make_unique<pf::FitWork>();
    pf::Model m = fitCase(*w);
    pf::SIMDRV(m, 0, m.NPTS, m.NSPEC, w->sim);
    pf::FitExtras o;
    o.baseline = pf::MAXBASE;
    o.scale = pf::Scale::Lsq;
    auto lw = std::make_unique<pf::LinearWork>();
    pf::prepareLinear(m, o, *lw);
    for (auto _ : st) benchmark::DoNotOptimize(pf::solveLinear(m, *lw));
}

// Bounds for every fitted parameter of the fit case: g within 0.01, the
// others within half their value either side.
pf::FitExtras boundedCase(pf::Model& m) {
    pf::FitExtras o;
    for (auto [s, c] : pf::flaggedParams(m)) {
        const double x = c >= 4 && c <= 6 ? pf::storedToG(m.X(s, c)) : m.X(s, c);
        o.bounds[pf::paramKey(s, c)] = c >= 4 && c <= 6 ? std::array<double, 2>{x - 0.01, x + 0.01}
                                                         : std::array<double, 2>{0.5 * x, 1.5 * x};
    }
    return o;
}

// 6: the fit case with a global search of 64 points ("random" or "grid")
// before its restarts.
void search(benchmark::State& st, const char* kind) {
    for (auto _ : st) {
        st.PauseTiming();
        auto w = std::make_unique<pf::FitWork>();
        pf::Model m = fitCase(*w);
        pf::FitExtras o = boundedCase(m);
        o.search = pf::fromWord<pf::Search>(kind);
        o.starts = 64;
        w->extras = &o;
        pf::StringOut con;
        st.ResumeTiming();
        pf::FITDRV(m, *w, con, seeded());
        st.counters["evaluations"] = m.NCALC;
    }
}

// 7: the uncertainty estimate after a fit with a baseline and a solved scale
// (compare with the fit itself, case 4).
void uncertaintyWithExtras(benchmark::State& st) {
    auto w = std::make_unique<pf::FitWork>();
    pf::Model m = fitCase(*w);
    pf::FitExtras o;
    o.baseline = 1;
    o.scale = pf::Scale::Lsq;
    w->extras = &o;
    pf::StringOut con;
    pf::FITDRV(m, *w, con, seeded());
    for (auto _ : st) benchmark::DoNotOptimize(pf::estimateUncertainty(m, w->sim, {}, &o));
}

// The model-file engine on its converged default grid (one thread).
// Axial Cu(II) (63Cu) with four equivalent 14N at X band, 2048 points.
void copperNitrogens(pf::engine::Spectrum& sp, pf::engine::Species& s, bool lorentz) {
    sp.frequency = 9.5;
    for (int i = 0; i < 2048; ++i) sp.field.push_back(2700.0 + 800.0 * i / 2047);
    s.g = {2.05, 2.05, 2.25};
    (lorentz ? s.lw_lorentz : s.lw_gauss) = {8.0, 10.0};
    pf::engine::Nucleus cu, n;
    cu.isotopes = {{1.5, 1.0, 1.0}};
    cu.A = {20.0, 20.0, 180.0};
    n.isotopes = {{1.0, 1.0, 1.0}};
    n.A = {14.0, 14.0, 12.0};
    n.count = 4;
    s.nuclei = {cu, n};
}

// A rhombic nitroxide (14N) with two equivalent protons, 4096 points.
void nitroxideProtons(pf::engine::Spectrum& sp, pf::engine::Species& s, bool lorentz) {
    sp.frequency = 9.5;
    for (int i = 0; i < 4096; ++i) sp.field.push_back(3330.0 + 100.0 * i / 4095);
    s.axial = false;
    s.g = {2.0089, 2.0061, 2.0027};
    (lorentz ? s.lw_lorentz : s.lw_gauss) = {1.0, 1.0};
    pf::engine::Nucleus n, h;
    n.isotopes = {{1.0, 1.0, 1.0}};
    n.A = {6.0, 5.0, 33.0};
    n.axialA = false;
    h.isotopes = {{0.5, 1.0, 1.0}};
    h.A = {2.0, 2.5, 1.5};
    h.axialA = false;
    h.count = 2;
    s.nuclei = {n, h};
}

// The four cases of a published peer benchmark (its figures in the README's
// speed section), at this engine's converged accuracy.
// Cu(II) (63Cu) with two equivalent 14N, Gaussian lines, 2048 points.
void copperTwoNitrogens(pf::engine::Spectrum& sp, pf::engine::Species& s, bool lorentz) {
    copperNitrogens(sp, s, lorentz);
    s.nuclei[1].count = 2;
}

// Cu(II) with g strain and an orientation-dependent width, 2048 points.
void copperStrained(pf::engine::Spectrum& sp, pf::engine::Species& s, bool lorentz) {
    copperNitrogens(sp, s, lorentz);
    s.nuclei.resize(1);
    s.g_strain = {0.01, 0.01, 0.02};
    (lorentz ? s.lw_lorentz : s.lw_gauss) = {6.0, 12.0};
}

// A rhombic nitroxide (14N), 1024 points, its width and g_z changed from call
// to call as a fit changes them: 20 calls per iteration.
void twentyCalls(benchmark::State& st) {
    pf::engine::Spectrum sp;
    sp.frequency = 9.5;
    for (int i = 0; i < 1024; ++i) sp.field.push_back(3330.0 + 100.0 * i / 1023);
    pf::engine::Species s;
    s.axial = false;
    s.g = {2.0089, 2.0061, 2.0027};
    pf::engine::Nucleus n;
    n.isotopes = {{1.0, 1.0, 1.0}};
    n.A = {6.0, 5.0, 33.0};
    n.axialA = false;
    s.nuclei = {n};
    std::vector<double> out(sp.field.size());
    for (auto _ : st) {
        for (int call = 0; call < 20; ++call) {
            s.lw_gauss = {1.0 + 0.02 * call, 1.0 + 0.02 * call};
            s.g[2] = 2.0027 + 1e-5 * call;
            pf::engine::simulateSpecies(sp, s, out);
            benchmark::DoNotOptimize(out.data());
        }
    }
}

void engine(benchmark::State& st, void (*make)(pf::engine::Spectrum&, pf::engine::Species&, bool), bool lorentz) {
    pf::engine::Spectrum sp;
    pf::engine::Species s;
    make(sp, s, lorentz);
    std::vector<double> out(sp.field.size());
    for (auto _ : st) {
        pf::engine::simulateSpecies(sp, s, out);
        benchmark::DoNotOptimize(out.data());
    }
}

// A model file's simulate() through the library, as bench/python_bench.py
// calls it from Python (the difference is the cost of the Python layer).
void modelFileSimulate(benchmark::State& st) {
    const powderfit::ModelFile m = powderfit::ModelFile::read(POWDERFIT_SOURCE_DIR "/bench/model_overhead.toml");
    for (auto _ : st) benchmark::DoNotOptimize(m.simulate());
}

// 8: the global search refined by Levenberg-Marquardt from a far start, one
// fit per seed 1..seeds on one simulation thread: "found" counts the fits
// that came back to the truth, "s/fit" the time of one fit.
template <class Case>
void farSearch(benchmark::State& st, int seeds) {
    int found = 0, fits = 0;
    double evaluations = 0;
    for (auto _ : st) {
        found = 0;
        for (int seed = 1; seed <= seeds; ++seed) {
            st.PauseTiming();
            auto c = std::make_unique<Case>();
            c->w->sim.threads = 1;
            st.ResumeTiming();
            pft::runSearch(*c, static_cast<std::uint32_t>(seed));
            found += c->found() ? 1 : 0;
            evaluations += c->m.NCALC;
            ++fits;
        }
    }
    st.counters["found"] = found;
    st.counters["of"] = seeds;
    st.counters["evaluations"] = evaluations / fits;
    st.counters["s/fit"] = benchmark::Counter(fits, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
void farNitroxide(benchmark::State& st) { farSearch<pft::FarNitroxide>(st, 20); }
void wideCopper(benchmark::State& st) { farSearch<pft::WideCopper>(st, 10); }

}  // namespace
BENCHMARK_CAPTURE(engine, peer_nitroxide_2h_4096, &nitroxideProtons, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(engine, peer_copper_2n_2048, &copperTwoNitrogens, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(engine, peer_g_and_width_strain_2048, &copperStrained, false)->Unit(benchmark::kMillisecond);
BENCHMARK(twentyCalls)->Name("peer_20_calls_1024")->Unit(benchmark::kMillisecond);
BENCHMARK(modelFileSimulate)->Name("model_file_simulate")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(engine, model_copper_4n_gauss_2048, &copperNitrogens, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(engine, model_copper_4n_lorentz_2048, &copperNitrogens, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(engine, model_nitroxide_2h_gauss_4096, &nitroxideProtons, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(engine, model_nitroxide_2h_lorentz_4096, &nitroxideProtons, true)->Unit(benchmark::kMillisecond);

BENCHMARK(farNitroxide)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(wideCopper)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(simulate, nitroxide_lorentz_reference, &pfb::nitroxide, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(simulate, nitroxide_lorentz_fast, &pfb::nitroxide, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(simulate, nitroxide_lorentz_fast_1thread, &pfb::nitroxide, false, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(simulate, copper_gauss_reference, &pfb::copper, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(simulate, copper_gauss_fast, &pfb::copper, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(simulate, copper_gauss_fast_1thread, &pfb::copper, false, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(simulate, rhombic_lorentz_reference, &rhombicL, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(simulate, rhombic_lorentz_fast, &rhombicL, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(simulate, rhombic_lorentz_fast_1thread, &rhombicL, false, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(simulate, rhombic_gauss_reference, &rhombicG, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(simulate, rhombic_gauss_fast, &rhombicG, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(simulate, rhombic_gauss_fast_1thread, &rhombicG, false, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(fit, nitroxide_fit_reference, true)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(fit, nitroxide_fit_fast, false)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(linearSolve)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(search, nitroxide_random_64, "random")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(search, nitroxide_grid_64, "grid")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(uncertaintyWithExtras)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::AddCustomContext("gaussian_kernel", pf::gaussBatchUsesWide() ? "512-bit" : "portable");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
