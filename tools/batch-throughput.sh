#!/usr/bin/env bash
# Throughput of powderfit-batch run: N fits of the nitroxide fit example (N
# seeds) with --jobs 1 and with --jobs 2, alternated ROUNDS times; prints the
# wall and CPU time of each run and the best wall time of each.
#   tools/batch-throughput.sh [BUILD_DIR] [N] [ROUNDS]    (default build 100 3)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/${1:-build}/powderfit-batch
n=${2:-100}
rounds=${3:-3}
work=$(mktemp -d /tmp/powderfit-batch-speed.XXXXXX)
trap 'rm -rf "$work"' EXIT
cp "$root/examples/nitroxide_fit.par" "$root/examples/nitroxide_measured.txt" "$work/"
{
  echo "parfile,measured,seed,name"
  for i in $(seq 1 "$n"); do echo "nitroxide_fit.par,nitroxide_measured.txt,$i,fit$i"; done
} > "$work/manifest.csv"
declare -A best
for r in $(seq 1 "$rounds"); do
  for j in 1 2; do
    rm -rf "$work/out"
    load=$(cut -d' ' -f1 /proc/loadavg)
    /usr/bin/time -o "$work/time" -f '%e %U %S' "$bin" run "$work/manifest.csv" --out "$work/out" --jobs $j 2>/dev/null
    read -r t user sys < "$work/time"
    printf 'round %d  --jobs %d  %6.2f s wall, %6.2f s CPU  (load average before %s)\n' "$r" "$j" "$t" \
      "$(echo "$user + $sys" | bc -l)" "$load"
    if [ -z "${best[$j]:-}" ] || [ "$(echo "$t < ${best[$j]}" | bc -l)" = 1 ]; then best[$j]=$t; fi
  done
done
printf 'best: --jobs 1 %.2f s, --jobs 2 %.2f s, speed-up %.2f\n' "${best[1]}" "${best[2]}" "$(echo "${best[1]} / ${best[2]}" | bc -l)"
