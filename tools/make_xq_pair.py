#!/usr/bin/env python3
"""Makes the X+Q example pair from powderfit's own simulation.

One Cu(II) species (63Cu, g [2.06, 2.27], A [15, 175] G, Gaussian widths
[12, 18] G) at 9.4 GHz (2700-3500 G) and 34 GHz (10400-12000 G), 400 points
each.  The X-band trace carries a field offset of +3 G (a spectrometer whose
field reads 3 G low), each trace its own arbitrary scale, a constant baseline
and deterministic Gaussian noise of 1.5 % of its largest magnitude:

- examples/xq_pair_X.txt, examples/xq_pair_Q.txt: two columns (field in G,
  intensity).

usage: tools/make_xq_pair.py BUILD/powderfit
"""
import csv
import os
import random
import subprocess
import sys
import tempfile

TRUTH = """
[[spectrum]]
name = "X"
frequency = 9.4
field = [2700.0, 3500.0]
points = 400
offset = 3.0

[[spectrum]]
name = "Q"
frequency = 34.0
field = [10400.0, 12000.0]
points = 400

[[species]]
name = "Cu"
g = [2.06, 2.27]
lw_gauss = [12.0, 18.0]

[[species.nucleus]]
name = "Cu"
isotope = "63Cu"
A = [15.0, 175.0]
"""

# name: (scale, baseline, seed)
TRACES = {"X": (2.0e6, 150.0, 291), "Q": (7.5e5, -40.0, 292)}


def main():
    binary = os.path.abspath(sys.argv[1])
    here = os.path.dirname(os.path.abspath(__file__))
    out = os.path.join(here, "..", "examples")
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "truth.toml"), "w") as f:
            f.write(TRUTH)
        subprocess.run([binary, "truth.toml", "--simulation", "truth.csv"], cwd=tmp, check=True,
                       stdout=subprocess.DEVNULL)
        rows = list(csv.DictReader(open(os.path.join(tmp, "truth.csv"))))
    for name, (scale, base, seed) in TRACES.items():
        pts = [(float(r["field"]), float(r["simulated"]) * scale) for r in rows if r["spectrum"] == name]
        big = max(abs(y) for _, y in pts)
        rng = random.Random(seed)
        with open(os.path.join(out, "xq_pair_%s.txt" % name), "w") as f:
            for b, y in pts:
                f.write("%.4f %.3f\n" % (b, y + base + rng.gauss(0.0, 0.015 * big)))


if __name__ == "__main__":
    main()
