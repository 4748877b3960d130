#!/usr/bin/env python3
"""Makes the measured-style example spectra from powderfit's own simulation.

Both are a nitroxide with linewidth 3.2 G, g_x 2.0078, g_z 2.0024, A_x 6.3 G
and A_z 34.1 G, put on an arbitrary scale with deterministic Gaussian noise of
1 % of the largest magnitude:

- examples/nitroxide_measured.txt: two columns, 512 points, 3305-3465 G, with a
  small baseline offset;
- examples/nitroxide_baseline.txt: the same two columns on a sloping baseline
  (an offset of 7 % of the peak and a slope of 5 % across the sweep) with a
  narrow extra line at 3450 G, as a sharp standard signal would leave;
- examples/bes3t/nitroxide.DSC/.DTA: BES3T, 1024 points, 3285-3485 G in mT,
  big-endian float64 (two simulations half a point apart, interleaved).

usage: tools/make_example_traces.py BUILD/powderfit
"""
import os
import random
import struct
import subprocess
import sys
import tempfile

PAR = """example spectrum generator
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
'Spectro' 9.5 {centre} {sweep}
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

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples")


def simulate(exe, centre, sweep):
    """Field and simulated intensity of every point."""
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "p.par"), "w") as f:
            f.write(PAR.format(centre=centre, sweep=sweep))
        subprocess.run([exe, "p.par"], cwd=d, check=True, stdout=subprocess.DEVNULL)
        return [tuple(float(v) for v in line.split(",")) for line in open(os.path.join(d, "sim.txt"))]


def two_column(exe):
    rng = random.Random(20261213)
    with open(os.path.join(EXAMPLES, "nitroxide_measured.txt"), "w", newline="\r\n") as f:
        for h, y in simulate(exe, 3385.0, 160.0):
            f.write("%.3f %.4f\n" % (h, y * 31.7 + 2.5 + rng.gauss(0.0, 0.01 * 400 * 31.7)))


def with_baseline(exe):
    rng = random.Random(20261214)
    sim = simulate(exe, 3385.0, 160.0)
    peak = max(abs(y) for _, y in sim)
    with open(os.path.join(EXAMPLES, "nitroxide_baseline.txt"), "w", newline="\r\n") as f:
        for h, y in sim:
            t = (h - 3385.0) / 80.0
            base = peak * (0.07 + 0.025 * t)
            d = (h - 3450.0) / 0.4  # derivative of a Lorentzian line 0.8 G wide
            extra = -0.5 * peak * 2.6 * d / (1.0 + d * d) ** 2
            f.write("%.3f %.4f\n" % (h, (y + base + extra + rng.gauss(0.0, 0.01 * peak)) * 31.7))


def bes3t(exe):
    a = [y for _, y in simulate(exe, 3385.0, 200.0)]
    b = [y for _, y in simulate(exe, 3385.0 + 200.0 / 512 / 2, 200.0)]
    rng = random.Random(7)
    y = [v * 1.7e3 + rng.gauss(0.0, 0.01 * 400 * 1.7e3) for pair in zip(a, b) for v in pair]
    out = os.path.join(EXAMPLES, "bes3t")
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
    exe = os.path.abspath(sys.argv[1])
    two_column(exe)
    with_baseline(exe)
    bes3t(exe)
