#!/usr/bin/env python3
"""Makes examples/bes3t/nitroxide.DSC/.DTA: a 1024-point BES3T nitroxide spectrum.

Two powderfit simulations half a point apart (the parameters of
tools/make_measured_example.py, 3285-3485 G) are interleaved into 1024
points, put on an arbitrary scale with 1 % deterministic noise, and written
as big-endian float64 with the field axis in mT.

usage: tools/make_bes3t_example.py BUILD/powderfit
"""
import os
import random
import struct
import subprocess
import sys
import tempfile

PAR = """BES3T example generator
---
'Exp' 'none'
'Sim' 'sim.txt'
'Prt' 'none'
'Load' 0
---
'Opt' 0
'Maxit' 500
'Restarts' 1
'Ftol' 1.0E-4
---
'Spectro' 9.5 {centre} 200.0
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

def simulate(exe, centre):
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "p.par"), "w") as f:
            f.write(PAR.format(centre=centre))
        subprocess.run([exe, "p.par"], cwd=d, check=True, stdout=subprocess.DEVNULL)
        return [float(line.split(",")[1]) for line in open(os.path.join(d, "sim.txt"))]

def main():
    exe = os.path.abspath(sys.argv[1])
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "bes3t")
    a = simulate(exe, 3385.0)
    b = simulate(exe, 3385.0 + 200.0 / 512 / 2)
    y = [v for pair in zip(a, b) for v in pair]
    rng = random.Random(7)
    y = [v * 1.7e3 + rng.gauss(0.0, 0.01 * 400 * 1.7e3) for v in y]
    with open(os.path.join(out, "nitroxide.DTA"), "wb") as f:
        f.write(struct.pack(">%dd" % len(y), *y))
    step = 200.0 / 1024
    with open(os.path.join(out, "nitroxide.DSC"), "w", newline="\n") as f:
        f.write("#DESC\t1.2 * DESCRIPTOR INFORMATION ***********************\n"
                "* Dataset Type and Format:\n"
                "DSRC\tEXP\nBSEQ\tBIG\nIKKF\tREAL\nXTYP\tIDX\nYTYP\tNODATA\nZTYP\tNODATA\n"
                "IRFMT\tD\n"
                "XPTS\t%d\nXMIN\t%.6f\nXWID\t%.6f\n"
                "TITL\t'nitroxide spin label, frozen solution'\nIRNAM\t'Intensity'\nXNAM\t'Field'\n"
                "IRUNI\t''\nXUNI\t'mT'\n"
                "#SPL\t1.2 * STANDARD PARAMETER LAYER\n"
                "MWFQ\t9.500000e+09\nMWPW\t0.002\n"
                "#DSL\t1.0 * DEVICE SPECIFIC LAYER\n"
                "#MHL\t1.0 * MANIPULATION HISTORY LAYER by BP\n"
                % (len(y), 328.5, (len(y) - 1) * step / 10.0))

if __name__ == "__main__":
    main()
