#!/usr/bin/env python3
"""Writes the seed corpora of the importer and simulation-file fuzz targets.

fuzz/corpus/bes3t: BES3T descriptor, "@@DATA@@", data: every number format
(C, S, I, F, D) in both byte orders, real and complex, field in G, mT and T.
fuzz/corpus/esp: ESP parameter text, "@@DATA@@", data: both encodings (DOS
little-endian float32, big-endian int32), RES or ANZ, GST/GSI or HCF/HSW.
fuzz/corpus/textcols: text columns with headers, comments and separators.
fuzz/corpus/simfile: powderfit simulation files, two and three columns.

usage: tools/make_fuzz_seeds.py
"""
import math
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fuzz", "corpus")
N = 16


def line(i):
    """A derivative-shaped line, values -1..1."""
    x = (i - N / 2) / 3.0
    return -2 * x * math.exp(-x * x) / 0.86


def write(target, name, data):
    os.makedirs(os.path.join(ROOT, target), exist_ok=True)
    with open(os.path.join(ROOT, target, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def bes3t():
    codes = {"C": "b", "S": "h", "I": "i", "F": "f", "D": "d"}
    scale = {"C": 100, "S": 20000, "I": 1000000, "F": 1.0, "D": 1.0}
    units = [("G", 3300, 200), ("mT", 330, 20), ("T", 0.33, 0.02)]
    for k, (fmt, code) in enumerate(codes.items()):
        for order, sign in (("BIG", ">"), ("LIT", "<")):
            for cplx in (False, True):
                unit, xmin, xwid = units[k % 3]
                dsc = "#DESC 1.2 * DESCRIPTOR INFORMATION ***\n*\nDSRC EXP\n"
                dsc += f"BSEQ {order}\nIKKF {'CPLX' if cplx else 'REAL'}\nXTYP IDX\nYTYP NODATA\n"
                dsc += f"IRFMT {fmt}\n" + (f"IIFMT {fmt}\n" if cplx else "")
                dsc += f"XPTS {N}\nXMIN {xmin}\nXWID {xwid}\nXUNI '{unit}'\n"
                dsc += "*\n#SPL 1.2 * STANDARD PARAMETER LAYER\nMWFQ 9.4e9\n#MHL\njunk after the end\n"
                data = b""
                for i in range(N):
                    v = line(i) * scale[fmt]
                    v = int(round(v)) if fmt in "CSI" else v
                    data += struct.pack(sign + code, v)
                    if cplx:
                        data += struct.pack(sign + code, 0 if fmt in "CSI" else 0.0)
                name = f"{fmt}_{order.lower()}_{'cplx' if cplx else 'real'}.bin"
                write("bes3t", name, dsc.encode() + b"@@DATA@@" + data)


def esp():
    for dos in (True, False):
        for keys in ("RES", "ANZ", "none"):
            for axis in ("GST", "HCF"):
                par = "DOS  Format\n" if dos else ""
                par += "JSS 2\nJON operator\nJRE resonator\n"
                if keys != "none":
                    par += f"{keys} {N}\n"
                par += "GST 3.3e+03\nGSI 2.0e+02\n" if axis == "GST" else "HCF 3400\nHSW 200\n"
                par += "JUN G\nMF  9.4\nTE 300\n"
                data = b""
                for i in range(N):
                    data += struct.pack("<f", line(i)) if dos else struct.pack(">i", int(line(i) * 1e6))
                name = f"{'dos' if dos else 'int32'}_{keys.lower()}_{axis.lower()}.bin"
                write("esp", name, par.encode() + b"@@DATA@@" + data)
    write("esp", "mT_unit.bin", b"DOS  Format\nRES 2\nHCF 340\nHSW 20\nJUN mT\n@@DATA@@" + struct.pack("<2f", 1.0, -1.0))


def textcols():
    rows = [(3300 + 200 * i / (N - 1), line(i)) for i in range(N)]
    write("textcols", "plain.txt", "".join(f"{x:.4f} {y:.9g}\n" for x, y in rows))
    write("textcols", "header_crlf.txt", "Field [G]\tIntensity\r\n" + "".join(f"{x:.4f}\t{y:.6e}\r\n" for x, y in rows))
    write("textcols", "csv_three.csv", "# x, y, z\n% exported\n" + "".join(f"{x},{y},{2 * y}\n" for x, y in rows))
    write("textcols", "semicolon_falling.txt", "".join(f"{x:.2f};{y:.3f}\n" for x, y in reversed(rows)))
    write("textcols", "cr_only.txt", "".join(f"{x:.1f} {y:.4f}\r" for x, y in rows))


def simfile():
    def row(*v):
        return ", ".join(f"{x:8.3f}" for x in v) + "\r\n"
    two = "".join(row(3300 + i * 12.5, 400 * line(i)) for i in range(N))
    three = "".join(row(3300 + i * 12.5, 390 * line(i), 400 * line(i)) for i in range(N))
    write("simfile", "two_columns.txt", two)
    write("simfile", "three_columns.txt", three)
    write("simfile", "overflow_row.txt", "********,    1.000\r\n" + two)


bes3t()
esp()
textcols()
simfile()
