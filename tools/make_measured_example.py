#!/usr/bin/env python3
"""Makes examples/nitroxide_measured.txt: a measured-style nitroxide spectrum.

The spectrum is powderfit's own simulation of known parameters (linewidth
3.2 G, g_x 2.0078, g_z 2.0024, A_x 6.3 G, A_z 34.1 G), put on an arbitrary
intensity scale with a slight baseline offset and deterministic Gaussian noise
of 1 % of its largest magnitude, written as two columns (field, intensity).

usage: tools/make_measured_example.py BUILD/powderfit
"""
import os
import random
import subprocess
import sys
import tempfile

PAR = """measured-style example generator
---
'Exp' 'none'
'Sim' 'truth_sim.txt'
'Prt' 'none'
'Load' 0
---
'Opt' 0
'Maxit' 500
'Restarts' 1
'Ftol' 1.0E-4
---
'Spectro' 9.5 3385.0 160.0
'Points' 512
'Harmonic' 1
'Species' 1
---
'Theta' 4
'Phi' 0
'Shape' 1
'Nuclei' 1
'Int' 1.0 0
'Widths' 3.2 0 0.0 0
'g' 2.0078 0 0.0 0 2.0024 0
'14N' 1.0 6.3 0 0.0 0 34.1 0 0.0 0
"""

def main():
    exe = os.path.abspath(sys.argv[1])
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "nitroxide_measured.txt")
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "truth.par"), "w") as f:
            f.write(PAR)
        subprocess.run([exe, "truth.par"], cwd=d, check=True, stdout=subprocess.DEVNULL)
        rows = [line.split(",") for line in open(os.path.join(d, "truth_sim.txt"))]
    rng = random.Random(20261213)
    with open(out, "w", newline="\r\n") as f:
        for h, y in rows:
            v = float(y) * 31.7 + 2.5 + rng.gauss(0.0, 0.01 * 400 * 31.7)
            f.write("%.3f %.4f\n" % (float(h), v))

if __name__ == "__main__":
    main()
