#!/usr/bin/env bash
# Installs the Debian packages that a make target needs, and only those that
# are missing.  Each argument names a set; several may be given:
#   run    building the programs: cmake, g++, make, the JSON, TOML and HTTP
#          libraries, Boost's headers, libcerf (the Faddeeva function), FFTW
#          (the model-file engine's convolutions), Ceres Solver, pkg-config
#   test   and the test framework: libgtest-dev, and the python and browser sets
#   bench  and the benchmark library: libbenchmark-dev
#   fuzz   clang with its fuzzer and sanitizer runtime
#   python the Python package and its tests: pybind11, the system Python's
#          headers, numpy, pytest, dask.distributed, matplotlib and pandas
#          (result.plot() and results_table), mypy (the package's type check)
#   browser  headless Chromium for the studio's end-to-end test: chromium,
#          chromium-driver, python3-selenium
#   slurm  a single-node Slurm cluster for the batch check: slurm-wlm, munge
#   ci     everything .ci/run uses: test, bench, fuzz, python, slurm, rsvg-convert
# When something is missing: apt-get update, then apt-get install -y, through
# sudo when not run as root.  When nothing is missing it does nothing.
set -euo pipefail

have() { command -v "$1" >/dev/null 2>&1; }

need=()
want() {  # want PACKAGE TEST...: the package when the test fails
  local pkg=$1
  shift
  "$@" >/dev/null 2>&1 || need+=("$pkg")
}
base() {
  want cmake have cmake
  want g++ have g++
  want make have make
  want nlohmann-json3-dev test -f /usr/include/nlohmann/json.hpp
  want libtomlplusplus-dev test -f /usr/include/toml++/toml.h
  want pkg-config have pkg-config
  want libcpp-httplib-dev test -f /usr/include/httplib.h
  want libboost-dev test -f /usr/include/boost/random/sobol.hpp
  want libcerf-dev test -f /usr/include/cerf.h
  want libfftw3-dev test -f /usr/include/fftw3.h
  want libceres-dev test -f /usr/include/ceres/ceres.h
}
gtest() { want libgtest-dev test -f /usr/include/gtest/gtest.h; }
bench() { want libbenchmark-dev test -f /usr/include/benchmark/benchmark.h; }
python() {
  want python3 test -x /usr/bin/python3
  want pybind11-dev test -f /usr/include/pybind11/pybind11.h
  want python3-dev /usr/bin/python3 -c 'import sysconfig, os, sys; sys.exit(not os.path.exists(sysconfig.get_paths()["include"] + "/Python.h"))'
  want python3-numpy /usr/bin/python3 -c 'import numpy'
  want python3-pytest /usr/bin/python3 -c 'import pytest'
  want python3-distributed /usr/bin/python3 -c 'import distributed'
  want python3-matplotlib /usr/bin/python3 -c 'import matplotlib'
  want python3-pandas /usr/bin/python3 -c 'import pandas'
  want python3-mypy /usr/bin/python3 -c 'import mypy'
}
browser() {
  want chromium have chromium
  want chromium-driver have chromedriver
  want python3-selenium /usr/bin/python3 -c 'import selenium'
}
fuzz() {
  want clang have clang++
  want libclang-rt-dev compgen -G '/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a'
}

[ $# -gt 0 ] || set -- run
for set in "$@"; do
  case "$set" in
    run) base ;;
    test) base; gtest; python; browser ;;
    browser) base; browser ;;
    python) base; python ;;
    bench) base; bench ;;
    fuzz) base; fuzz ;;
    slurm) want slurm-wlm have slurmctld; want munge have munged ;;
    ci) base; gtest; bench; fuzz; python; browser; want librsvg2-bin have rsvg-convert; want slurm-wlm have slurmctld; want munge have munged ;;
    *) echo "install-deps.sh: unknown set '$set' (run, test, bench, fuzz, python, browser, slurm or ci)" >&2; exit 2 ;;
  esac
done
# Each package once, in the order first asked for.
mapfile -t need < <(printf '%s\n' ${need[@]+"${need[@]}"} | awk 'NF && !seen[$0]++')
[ ${#need[@]} -eq 0 ] && exit 0

if ! have apt-get; then
  echo "install-deps.sh: missing ${need[*]}; install them with the system's package manager" >&2
  exit 1
fi
as_root=(env DEBIAN_FRONTEND=noninteractive)
if [ "$(id -u)" -ne 0 ]; then
  if ! have sudo; then
    echo "install-deps.sh: missing ${need[*]}; installing them needs root or sudo" >&2
    exit 1
  fi
  as_root=(sudo "${as_root[@]}")
fi
echo "install-deps.sh: installing ${need[*]}" >&2
"${as_root[@]}" apt-get update
"${as_root[@]}" apt-get install -y "${need[@]}"
