// Simulation and fit speed: each case runs with the point-by-point reference
// sweep and with the fast sweep, side by side.
#include <benchmark/benchmark.h>

#include <memory>

#include "cases.hpp"
#include "fitting/fitdrv.hpp"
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

// 4: a whole fit of the nitroxide case, five flagged parameters, two restarts.
void fit(benchmark::State& st, bool reference) {
    for (auto _ : st) {
        st.PauseTiming();
        auto w = std::make_unique<pf::FitWork>();
        w->sim.reference = reference;
        pf::Model m = pfb::nitroxide();
        pf::SIMDRV(m, 0, m.NPTS, m.NSPEC, w->sim);
        for (int i = 1; i <= m.NPTS; ++i) m.YEXP(i) = m.YSIM(i);
        const int cols[] = {2, 4, 6, 7, 9};
        for (int c : cols) {
            m.X(1, c) *= 1.1f;
            m.IFIT(1, c) = 1;
        }
        m.NRESTART = 1;  // two runs of the minimiser
        m.MAXIT = 200;
        m.FTOL = 1.0e-6f;
        m.PRTFILE = pf::blankName("/dev/null");
        pf::FitClock clock = pf::FitClock::system();
        clock.seed = 12345;
        pf::StringOut con;
        st.ResumeTiming();
        pf::FITDRV(m, *w, con, clock);
        st.counters["evaluations"] = m.NCALC;
    }
}

}  // namespace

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

int main(int argc, char** argv) {
    benchmark::AddCustomContext("gaussian_kernel", pf::gaussBatchUsesWide() ? "512-bit" : "portable");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
