#!/usr/bin/env python3
"""Plots a model file's fit from its --simulation CSV: one panel per spectrum,
measured and fitted on top, the residual below (masked points grey).

usage: tools/plot_xq_pair.py FIT.csv OUT.png [TITLE]
(docs/xq_pair.png: `cd examples && powderfit xq_pair.toml --simulation /tmp/xq.csv`,
then `tools/plot_xq_pair.py /tmp/xq.csv docs/xq_pair.png`)
"""
import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main():
    src, out = sys.argv[1], sys.argv[2]
    title = sys.argv[3] if len(sys.argv) > 3 else "Joint fit"
    spectra = {}
    for r in csv.DictReader(open(src)):
        s = spectra.setdefault(r["spectrum"], {"field": [], "sim": [], "meas": [], "res": [], "masked": []})
        s["field"].append(float(r["field"]))
        s["sim"].append(float(r["simulated"]))
        s["meas"].append(float(r["measured"]) if r["measured"] else float("nan"))
        s["res"].append(float(r["residual"]) if r["residual"] else float("nan"))
        s["masked"].append(r["masked"] == "1")
    n = len(spectra)
    fig, axes = plt.subplots(2, n, figsize=(5.5 * n, 5.0), gridspec_kw={"height_ratios": [3, 1]}, squeeze=False)
    for col, (name, s) in enumerate(spectra.items()):
        top, bottom = axes[0][col], axes[1][col]
        top.plot(s["field"], s["meas"], color="0.55", lw=0.8, label="measured")
        top.plot(s["field"], s["sim"], color="C3", lw=1.2, label="fitted")
        top.set_title("spectrum %s" % name)
        top.legend(loc="best", fontsize=8)
        top.set_xticklabels([])
        bottom.plot(s["field"], s["res"], color="C0", lw=0.7)
        bottom.axhline(0.0, color="0.3", lw=0.5)
        bottom.set_xlabel("field (G)")
        if col == 0:
            top.set_ylabel("intensity")
            bottom.set_ylabel("residual")
    fig.suptitle(title)
    fig.tight_layout()
    fig.savefig(out, dpi=90)


if __name__ == "__main__":
    main()
