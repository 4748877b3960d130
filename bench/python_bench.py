#!/usr/bin/env python3
"""Speed of the Python package against the library and the console program.

    make python && PYTHONPATH=build/python /usr/bin/python3 bench/python_bench.py

1. model.simulate() from Python against the same library call made from C++
   on the same model (examples/nitroxide.par): the difference is the cost of
   the Python layer per call (NumPy arrays, the result object, the GIL).
2. The five-parameter fit of examples/nitroxide_fit.par (seed 7): reading the
   parameter file, loading the measured spectrum and fitting from Python,
   against the whole console run with --results (a process of its own, which
   also writes the simulation, printout and results files).
3. A model file's simulate() (bench/model_overhead.toml, the model-file
   engine) from Python against the same library call timed by the C++
   benchmark (build/powderfit_bench, case model_file_simulate; built with
   -DPOWDERFIT_BENCH=ON, or named by POWDERFIT_BENCH_BINARY), skipped when
   that program is missing.
Simulation times are medians over rounds that alternate between Python and
C++; fit times the best of several alternating rounds, so other load on the
machine shows less.
"""
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import powderfit
from powderfit import _core

ROOT = pathlib.Path(__file__).resolve().parents[1]
CONSOLE = pathlib.Path(os.environ.get("POWDERFIT_BINARY", ROOT / "build" / "powderfit"))
BENCH = pathlib.Path(os.environ.get("POWDERFIT_BENCH_BINARY", ROOT / "build" / "powderfit_bench"))


def best(fn, rounds):
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def alternating(model, cpp_time, calls, rounds, warm):
    """Median times per call of model.simulate() over rounds that alternate
    with cpp_time(calls) (seconds per call of the same call from C++), and
    the median of the rounds' differences (robust to other load)."""
    for _ in range(warm):
        model.simulate()  # workers started and warm
    py, cpp = [], []
    for _ in range(rounds):
        t0 = time.perf_counter()
        for _ in range(calls):
            model.simulate()
        py.append((time.perf_counter() - t0) / calls)
        cpp.append(cpp_time(calls))
    return statistics.median(py), statistics.median(cpp), statistics.median(p - c for p, c in zip(py, cpp))


def simulate_overhead(model, calls=100, rounds=300):
    return alternating(model, lambda n: _core.time_simulate(model._core, n), calls, rounds, 200)


def bench_model_file(calls):
    """Seconds per call of model_file_simulate in the C++ benchmark (wall time)."""
    run = subprocess.run([str(BENCH), "--benchmark_filter=^model_file_simulate$", "--benchmark_format=json",
                          "--benchmark_min_time=0.2"], check=True, capture_output=True, text=True)
    case = json.loads(run.stdout)["benchmarks"][0]
    return case["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3}[case["time_unit"]]


def model_file_overhead(calls=500, rounds=9):
    model = powderfit.read_model(ROOT / "bench" / "model_overhead.toml")
    return alternating(model, bench_model_file, calls, rounds, 100)


def fit_times(rounds=7):
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp) / "examples"
        shutil.copytree(ROOT / "examples", work)
        os.chdir(work)

        def python_fit():
            model = powderfit.read_parameters("nitroxide_fit.par")
            return model.fit(powderfit.load_spectrum("nitroxide_measured.txt", grid=model), seed=7)

        def console_fit():
            # with a results file, so that it estimates the uncertainties as a fit from Python does
            subprocess.run([str(CONSOLE), "nitroxide_fit.par", "--seed", "7", "--results", "bench.json"], check=True,
                           stdout=subprocess.DEVNULL)

        evaluations = python_fit().evaluations
        py, con = [], []
        for _ in range(rounds):  # interleaved, so both see the same load
            py.append(best(python_fit, 1))
            con.append(best(console_fit, 1))
        return min(py), min(con), evaluations


def main():
    if not CONSOLE.exists():
        sys.exit(f"{CONSOLE}: the console program is missing (make build, or set POWDERFIT_BINARY)")
    nitroxide = powderfit.read_parameters(ROOT / "examples" / "nitroxide.par")
    # The same species on 128 points and the coarsest theta grid: small
    # enough to run in the calling thread alone, so that the difference is
    # not hidden by the workers' scheduling on a loaded machine.
    small = nitroxide.copy()
    small.points = 128
    small.species[0].theta_code = 0
    for name, model in (("nitroxide, 512 points", nitroxide), ("nitroxide, 128 points, theta code 0", small)):
        py, cpp, extra = simulate_overhead(model)
        print(f"simulate, {name}: Python {py * 1e6:8.2f} us/call, C++ {cpp * 1e6:8.2f} us/call, "
              f"overhead {extra * 1e6:6.2f} us/call (medians)")
    if BENCH.exists():
        py, cpp, extra = model_file_overhead()
        print(f"simulate, model file bench/model_overhead.toml: Python {py * 1e6:8.2f} us/call, C++ {cpp * 1e6:8.2f} us/call, "
              f"overhead {extra * 1e6:6.2f} us/call (medians)")
    else:
        print(f"{BENCH}: missing, the model-file case is skipped")
    pyfit, confit, n = fit_times()
    print(f"fit, nitroxide_fit.par (5 parameters, {n} evaluations, seed 7): Python {pyfit * 1e3:8.2f} ms, "
          f"console program {confit * 1e3:8.2f} ms, Python/console {pyfit / confit:6.3f}")


if __name__ == "__main__":
    main()
