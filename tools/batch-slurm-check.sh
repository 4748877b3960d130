#!/usr/bin/env bash
# End-to-end check of powderfit-batch on a real Slurm cluster: starts a
# single-node cluster on this host (tools/slurm-local.sh), fits a 20-row
# manifest (the nitroxide fit example with 20 seeds) as a Slurm job array and
# again with a local run, and requires the two collected tables to be the same
# bytes.  Stops the cluster on every path.  Needs root and the Debian packages
# slurm-wlm and munge; without them it says so and skips.
#   tools/batch-slurm-check.sh [BUILD_DIR]     (default build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/${1:-build}/powderfit-batch
[ -x "$bin" ] || { echo "batch-slurm-check: $bin not found: build first" >&2; exit 1; }
if [ "$(id -u)" != 0 ]; then
  echo "batch-slurm-check: SKIPPED: a local Slurm cluster needs root (slurmd starts jobs as their users)"
  exit 0
fi
for p in slurmctld slurmd munged sbatch; do
  command -v $p >/dev/null || { echo "batch-slurm-check: SKIPPED: $p not found (Debian packages slurm-wlm and munge)"; exit 0; }
done

work=$(mktemp -d /tmp/powderfit-batch-check.XXXXXX)
export POWDERFIT_SLURM_DIR=$work/cluster
cleanup() {
  "$root/tools/slurm-local.sh" stop || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/data"
cp "$root/examples/nitroxide_fit.par" "$root/examples/nitroxide_measured.txt" "$work/data/"
{
  echo "parfile,measured,seed,name"
  for i in $(seq 1 20); do echo "data/nitroxide_fit.par,data/nitroxide_measured.txt,$((1000 + 37 * i)),fit$i"; done
} > "$work/manifest.csv"

eval "$("$root/tools/slurm-local.sh" start)"
echo "batch-slurm-check: cluster up ($(sinfo -h -N -o '%N %c CPUs %T'))"

start=$SECONDS
timeout 300 "$bin" slurm "$work/manifest.csv" --out "$work/slurm" --per-task 3 --wait --time=10
echo "batch-slurm-check: Slurm job array done in $((SECONDS - start)) s"
start=$SECONDS
"$bin" run "$work/manifest.csv" --out "$work/local" --jobs 2
echo "batch-slurm-check: local run done in $((SECONDS - start)) s"

"$bin" collect "$work/slurm" --csv "$work/slurm.csv"
"$bin" collect "$work/local" --csv "$work/local.csv"
rows=$(($(wc -l < "$work/local.csv") - 1))
[ "$rows" = 20 ] || { echo "batch-slurm-check: FAILED: expected 20 rows in the table, got $rows" >&2; exit 1; }
if ! cmp "$work/slurm.csv" "$work/local.csv"; then
  diff "$work/slurm.csv" "$work/local.csv" | head -20 >&2
  echo "batch-slurm-check: FAILED: the Slurm and the local table differ" >&2
  exit 1
fi
if grep -q ',failed,' "$work/local.csv"; then
  echo "batch-slurm-check: FAILED: rows failed:" >&2
  grep ',failed,' "$work/local.csv" >&2
  exit 1
fi
echo "batch-slurm-check: OK: the Slurm and the local table are the same $(wc -c < "$work/local.csv") bytes (20 fits)"
