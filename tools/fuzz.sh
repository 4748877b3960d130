#!/usr/bin/env bash
# Runs one fuzz target (freeformat, readpar, loadexp, bes3t, esp, textcols,
# simfile, fitopts, modelfile, adani_json, adani_text, ciqtek, jeol,
# magnettech_spe, magnettech_xml, activespectrum, specman; or "all") for a
# given number of seconds.  Builds the
# targets with clang, AddressSanitizer and UndefinedBehaviorSanitizer in
# build-fuzz/ first.
# A target's dictionary of words, fuzz/TARGET.dict, is used when there is one.
# New inputs gather in build-fuzz/corpus/TARGET; crashes are written to
# build-fuzz/ as crash-*.  The importers' pair targets take one input as the
# descriptor, "@@DATA@@" and the data file (fuzz/pair.hpp); specman's the
# .exp, "@@DATA@@" and the .d01.
# usage: tools/fuzz.sh TARGET SECONDS
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?usage: tools/fuzz.sh TARGET SECONDS}
seconds=${2:-60}
CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPOWDERFIT_FUZZ=ON -DPOWDERFIT_TESTS=OFF >/dev/null
targets=$target
[ "$target" = all ] && targets="freeformat readpar loadexp bes3t esp textcols simfile fitopts modelfile adani_json adani_text
  ciqtek jeol magnettech_spe magnettech_xml activespectrum specman"
for t in $targets; do
  cmake --build build-fuzz -j "$(nproc)" --target "fuzz_$t" >/dev/null
  mkdir -p "build-fuzz/corpus/$t"
  dict=()
  [ -f "fuzz/$t.dict" ] && dict=(-dict="../fuzz/$t.dict")
  (cd build-fuzz && "./fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
     -print_final_stats=1 "${dict[@]}" "corpus/$t" "../fuzz/corpus/$t")
done
