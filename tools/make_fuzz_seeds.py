#!/usr/bin/env python3
"""Writes the seed corpora of the importer and simulation-file fuzz targets.

fuzz/corpus/bes3t: BES3T descriptor, "@@DATA@@", data: every number format
(C, S, I, F, D) in both byte orders, real and complex, field in G, mT and T.
fuzz/corpus/esp: ESP parameter text, "@@DATA@@", data: both encodings (DOS
little-endian float32, big-endian int32), RES or ANZ, GST/GSI or HCF/HSW.
fuzz/corpus/textcols: text columns with headers, comments and separators.
fuzz/corpus/simfile: powderfit simulation files, two and three columns.
fuzz/corpus/{adani_json,adani_text,ciqtek,jeol,magnettech_spe,magnettech_xml,
activespectrum,specman}: the makers' real files of tests/convert/samples
(MIT notice there and in fuzz/corpus/LICENSE.samples), shortened to a few dozen points where they are long,
and small text files in the layouts of the two text exports; specman pairs
are the .exp, "@@DATA@@" and the .d01.
fuzz/corpus/fitopts: fit options files: the example's, every key, edge
values (open, infinite and NaN bounds, huge whole numbers, empty masks),
wrong types, nested tables and parameter keys just outside the valid ones.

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


def fitopts():
    with open(os.path.join(ROOT, "..", "..", "examples", "nitroxide_baseline.toml")) as f:
        write("fitopts", "example.toml", f.read())
    searched = ('[bounds]\n"1.lw_pp" = [1.0, 8.0]\n"1.lw_perp" = [0.5, 6]\n"1.g_x" = [2.000, 2.015]\n'
                '"1.g_z" = [1.995, 2.010]\n"1.n1.A_x" = [2.0, 12.0]\n"1.n1.A_z" = [25.0, 40.0]\n'
                '"2.intensity" = [0, 1]\n"2.g_x" = [1.99, 2.01]\n')
    seeds = {
        "search_grid.toml": 'search = "grid"\nstarts = 8\nbaseline = 3\n' + searched,
        "search_random.toml": 'search = "random"\nstarts = 5\nscale = "lsq"\nmask = [[3400, 3420]]\n' + searched,
        "every_key.toml": 'baseline = 0\nscale = "max"\nmask = [[3300, 3310.5], [3440, 3450]]\nsearch = "none"\n',
        "open_bounds.toml": '[bounds]\n"1.lw_pp" = [-inf, inf]\n"1.g_x" = [2.0, inf]\n"1.n1.A_z" = [-inf, 40]\n',
        "nan_bounds.toml": '[bounds]\n"1.lw_pp" = [nan, 4]\n"1.g_z" = [2.0, +nan]\n',
        "huge_bounds.toml": '[bounds]\n"1.lw_pp" = [-1e308, 1e308]\n"1.g_x" = [-1.7e308, 1.7e308]\n"2.intensity" = [1e-300, 1e300]\n',
        "huge_whole.toml": 'baseline = 9223372036854775807\nsearch = "grid"\nstarts = -9223372036854775808\n',
        "big_starts.toml": 'search = "random"\nstarts = 100000\n' + searched,
        "empty_masks.toml": 'mask = []\n[bounds]\n',
        "empty_mask_range.toml": 'mask = [[]]\n',
        "mask_all.toml": 'mask = [[-1e308, 1e308]]\nbaseline = 3\nscale = "lsq"\n',
        "mask_edges.toml": 'mask = [[3305.0, 3305.0000001], [3464.6875, 3465], [0, 3306]]\nbaseline = 2\n',
        "nested.toml": '[bounds.1]\nlw_pp = [1, 2]\n[bounds."2"]\n"g_x" = [[1, 2]]\n[[mask]]\nlo = 1\n',
        "wrong_types.toml": 'baseline = "1"\nscale = 1\nsearch = true\nstarts = 1.0\nmask = "3400..3410"\nbounds = [1, 2]\n',
        "odd_keys.toml": '[bounds]\n"0.lw_pp" = [1, 2]\n"99.n9.A_z" = [1, 2]\n"1.n0.A_z" = [1, 2]\n'
                         '"1.n1." = [1, 2]\n"1." = [1, 2]\n"1.n1.A_z.x" = [1, 2]\n"" = [1, 2]\n',
        "datetime.toml": 'baseline = 1979-05-27T07:32:00Z\n[bounds]\n"1.lw_pp" = [1979-05-27, 2]\n',
        "inline_table.toml": 'bounds = { "1.lw_pp" = [1, 5], "1.n1.A_z" = [30, 35] }\nbaseline = 1\n',
        "duplicate.toml": 'baseline = 1\nbaseline = 2\n',
        "no_spectrum.toml": '[bounds]\n"1.n1.A_x" = [3e38, inf]\n"1.n1.A_z" = [-inf, -3e38]\n',
        "float_edge.toml": 'search = "grid"\nstarts = 16\n' + searched.replace("[1.0, 8.0]", "[-3.4e38, 3.4e38]"),
        "ascii_comment.toml": '# \u00c5ngstr\u00f6m, \u00b5s\nbaseline = 1 # \u00b0C\n',
        "ascii_value.toml": 'baseline = 1\u00b5\n',
    }
    for name, text in seeds.items():
        write("fitopts", name, text)


SAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "convert", "samples")


def sample(name):
    with open(os.path.join(SAMPLES, name), "rb") as f:
        return f.read()


def vendors():
    import base64
    import json
    import re

    # Adani JSON: the first 24 points of the 1000.
    d = json.loads(sample("adani/1d.json"))
    d["Values"][0]["Values"] = d["Values"][0]["Values"][:24]
    d["ExperimentOptions"]["CommonOptions"]["PointsCount"] = 24
    write("adani_json", "short.json", json.dumps(d, separators=(",", ":")))
    d["ExperimentOptions"]["Count2D"] = 2
    d["Values"].append(d["Values"][0])
    d["Phase"] = 30.0
    write("adani_json", "two_slices.json", json.dumps(d))
    # CIQTEK: 24 pairs of each channel; one line and two.
    c = json.loads(sample("ciqtek/CIQTEK_1D.epr"))
    first = c["dataStore"]["lineDataList"][0]
    for key in ("ReData", "ImData", "gData"):
        first[key] = first[key][:24]
    write("ciqtek", "short.epr", json.dumps(c, indent=1))
    c["dataStore"]["lineDataList"].append(first)
    write("ciqtek", "two_lines.epr", json.dumps(c))
    # JEOL: the header of each file with 32 points of both channels.
    for name in ("jeol/240707uvaX415", "jeol/jeol-Tempole.accumed1000"):
        b = bytearray(sample(name))
        n = struct.unpack_from("<i", b, 92)[0]
        data = b[9500:9500 + 4 * 32] + b[9500 + 4 * n:9500 + 4 * n + 4 * 32]
        struct.pack_into("<i", b, 92, 32)
        write("jeol", os.path.basename(name), bytes(b[:9500] + data))
    # Magnettech .spe: the file as it is (8 kB), and 64 points with its trailer.
    spe = sample("magnettech/newformat.spe")
    write("magnettech_spe", "newformat.spe", spe)
    write("magnettech_spe", "short.spe", spe[:128] + spe[-64:])
    # Magnettech XML: each curve cut to its first values (12 Base64
    # characters a value), the absorption's 40 within the sweep limits.
    x = sample("magnettech/LOGSTest_001_field_sweep.xml").decode("utf-8-sig")

    def cut(m):
        keep = 40 if "YType=\"MW_Absorption\"" in m.group(1) else 4
        body = "".join(m.group(2).split())
        return m.group(1) + body[:12 * keep] + "</Curve>"
    short = re.sub(r'(<Curve [^>]*[^/]>)([^<]*)</Curve>', cut, x)
    short = short.replace('XSlope="0.02"', 'XSlope="1"').replace('XOffset="0.022"', 'XOffset="1.2"')
    short = short.replace('">313<', '">312.5<').replace('">363<', '">312.7<')
    write("magnettech_xml", "short.xml", short)
    # Active Spectrum and Adani text: their layouts, a few rows.
    write("activespectrum", "three.ESR",
          "STARTING SWEEP FIELD (G)\t3300\nNUMBER OF POINTS\t3\nFREQUENCY (MHz)\t9650.5\n"
          "FIELD (G)\tINTENSITY\tSWEEP 1\tSWEEP 2\n3300\t1.5\t1\t2\n3301\t2.5\t2\t3\n3302\t-1\t0\t-2\n")
    write("adani_text", "three.dat",
          "Adani e-Spinoza\r\n==== Parameters: ====\r\nTemperature, \u00b0C: 21,5\r\nFrequency, GHz: 9,4381\r\n"
          "==========\r\nN\tField\tIntensity\r\n1\t330,00\t0,25\r\n2\t330,01\t-1,5E-1\r\n3\t330,02\t1\r\n".encode("latin-1"))
    # SpecMan: the pulse measurement (refused) and a cw field sweep.
    write("specman", "t1_pulse.bin",
          sample("specman/T1_BDPA_dtol_95K.exp") + b"@@DATA@@" + sample("specman/T1_BDPA_dtol_95K.d01"))
    exp = ("[general]\nversion = 1.1\n[sweep]\ntransient = T,1,1,a\nsweep0 = X,4,1,Field\nsweep1 = Y,2,1,Power\n"
           "[params]\nField = 3.3 kG to 3.36 kG;p;Field@FLD\nPower = 1 mW step 1 mW\n[SRC1]\nFrequency = 9.5 GHz\n")
    d01 = struct.pack("<8I", 2, 1, 2, 4, 2, 1, 1, 8) + struct.pack("<6I", 2, 4, 2, 1, 1, 8)
    d01 += struct.pack("<16f", *[line(i) for i in range(16)])
    write("specman", "cw_two_slices.bin", exp.encode() + b"@@DATA@@" + d01)


bes3t()
esp()
textcols()
simfile()
fitopts()
vendors()
