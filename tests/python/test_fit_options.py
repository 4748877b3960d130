import concurrent.futures
import json
import math
import subprocess

import numpy as np
import pytest

import powderfit
from conftest import EXAMPLES, console_binary


def offset_spectrum(offset):
    """A model 10 % off in lw_pp and A_z, and its own spectrum on an offset (400 scale)."""
    model = powderfit.read_parameters(EXAMPLES / "nitroxide.par")
    model.points = 256
    model.max_iterations = 300
    model.restarts = 1
    target = model.simulate().intensity.astype(np.float64) + offset
    sp = model.species[0]
    sp.lw_pp *= 1.1
    sp.nuclei[0].A_z *= 1.1
    sp.fit.lw_pp = True
    sp.nuclei[0].fit.A_z = True
    return model, target


# A spectrum on an offset: with a baseline of order 0 and the amplitude by
# least squares the fit finds the parameters, the offset and the amplitude
# (the measured values are scaled to 400, so both carry that factor).
def test_baseline_fit_recovers_an_offset():
    truth = powderfit.read_parameters(EXAMPLES / "nitroxide.par")
    model, target = offset_spectrum(30.0)
    k = 400 / np.max(np.abs(target))
    r = model.fit(target, seed=5, baseline=0, scale="lsq")
    assert [t.name for t in r.linear] == ["scale", "baseline.c0"]
    assert r.linear[0].value == pytest.approx(k, rel=1e-3) and r.scale == r.linear[0].value
    assert r.linear[1].value == pytest.approx(30.0 * k, rel=1e-3)
    assert r.baseline.coefficients == (r.linear[1].value,) and r.baseline.order == 0
    assert r.baseline.centre == model.centre and r.baseline.half_sweep == model.sweep / 2
    assert r.error < 1e-3
    assert r.model.species[0].lw_pp == pytest.approx(truth.species[0].lw_pp, rel=1e-3)
    assert r.model.species[0].nuclei[0].A_z == pytest.approx(truth.species[0].nuclei[0].A_z, rel=1e-3)
    doc = json.loads(r.to_json())
    assert doc["fit"]["options"] == {"baseline": 0, "scale": "lsq", "mask": [], "bounds": {}, "search": "none",
                                     "starts": None, "method": "simplex"}
    assert doc["fit"]["baseline"]["coefficients"] == pytest.approx([r.linear[1].value])
    assert doc["final_error"] == pytest.approx(r.error)
    assert r.options["baseline"] == 0 and "baseline.c0" in repr(r) and "<svg" in r._repr_svg_()
    # the plain fit of the same values has no linear terms and a large error
    plain = model.fit(target, seed=5)
    assert plain.linear == [] and plain.baseline is None and plain.options is None and plain.scale == 1
    assert "options" not in json.loads(plain.to_json())["fit"] and plain.error > 100 * r.error


# With noise the linear terms get standard deviations and intervals like the
# fitted parameters, and the correlation matrix covers both.
def test_linear_terms_have_uncertainties():
    model, target = offset_spectrum(30.0)
    target = target + np.random.default_rng(3).normal(0.0, 4.0, target.size)
    r = model.fit(target, seed=5, baseline=1, scale="lsq")
    assert [t.name for t in r.linear] == ["scale", "baseline.c0", "baseline.c1"]
    for t in r.linear:
        assert t.stderr > 0 and t.ci95[0] < t.value < t.ci95[1]
    n = len(r.parameters) + len(r.linear)
    assert r.correlation.shape == (n, n)
    assert np.allclose(np.diag(r.correlation), 1.0)
    doc = json.loads(r.to_json())
    assert [t["stderr"] for t in doc["fit"]["linear_parameters"]] == pytest.approx([t.stderr for t in r.linear])


# Bounds name a parameter as the results file does, by its Parameter.path or
# by its entry of Model.fitted; None is an open side.  A search draws its
# starts inside the bounds.
def test_bounds_names_and_search():
    model, target = offset_spectrum(0)
    model.species[0].fit.g_x = True
    bounds = {"species[0].lw_pp": (1.0, None), (0, None, "g_x"): (2.0, 2.01), "1.n1.A_z": (25, 40)}
    r = model.fit(target, seed=2, bounds=bounds)
    assert r.options["bounds"] == {"1.lw_pp": (1.0, math.inf), "1.g_x": (2.0, 2.01), "1.n1.A_z": (25.0, 40.0)}
    assert r.linear == [] and r.baseline is None  # bounds alone solve no linear term
    assert r.parameters[1].path == "species[0].g_x" and 2.0 <= r.parameters[1].value <= 2.01
    bounds["species[0].lw_pp"] = (1.0, 8.0)
    s = model.fit(target, seed=2, bounds=bounds, search="grid", starts=8, mask=(3300, 3310))
    assert s.options["search"] == "grid" and s.options["starts"] == 8 and s.options["mask"] == [(3300.0, 3310.0)]
    assert 25 <= s.model.species[0].nuclei[0].A_z <= 40


# Levenberg-Marquardt, alone and after a search; the result says what ran.
def test_levenberg_marquardt_and_what_ran():
    truth = powderfit.read_parameters(EXAMPLES / "nitroxide.par")
    model, target = offset_spectrum(0)
    r = model.fit(target, seed=2, method="lm")
    assert r.options["method"] == "lm" and r.error < 1e-3
    assert r.run == {"method": "lm", "search": "none", "starts": 0, "refined": 0, "in_best_basin": 0}
    assert r.model.species[0].nuclei[0].A_z == pytest.approx(truth.species[0].nuclei[0].A_z, rel=1e-3)
    assert model.fit(target, seed=2).run is None  # a plain fit
    s = model.fit(target, seed=2, bounds={"1.lw_pp": (1, 8), "1.n1.A_z": (25, 40)}, search="random", method="lm")
    assert s.run["starts"] >= 32 and 1 <= s.run["in_best_basin"] <= s.run["refined"] < s.run["starts"]
    assert json.loads(s.to_json())["fit"]["run"] == s.run and s.options["starts"] is None


# Options the library refuses are a ValueError with its message, before any
# work.
@pytest.mark.parametrize("options, message", [
    ({"baseline": 4}, "baseline must be a whole number from 0 to 3, not 4"),  # order too high
    ({"baseline": -2}, "baseline must be a whole number from 0 to 3, not -2"),  # would mean no baseline
    ({"baseline": 1.5}, "baseline must be a whole number from 0 to 3"),  # not whole
    ({"baseline": 2 ** 40}, "baseline must be a whole number from 0 to 3, not 1099511627776"),  # beyond a C int
    ({"scale": "least"}, 'scale must be "max" or "lsq", not "least"'),
    ({"search": "everywhere"}, 'search must be "none", "grid" or "random"'),
    ({"search": "random"}, "search needs both bounds of every fitted parameter; without them: 1.lw_pp, 1.n1.A_z"),
    ({"search": "grid", "starts": 0, "bounds": {"1.lw_pp": (1, 8), "1.n1.A_z": (25, 40)}},
     "starts must be a whole number from 1 to 100000, not 0"),
    ({"search": "grid", "starts": -2 ** 63, "bounds": {"1.lw_pp": (1, 8), "1.n1.A_z": (25, 40)}},
     "starts must be a whole number from 1 to 100000"),  # beyond a C int
    ({"starts": 10}, "starts is given without search"),  # as the options file refuses it
    ({"method": "newton"}, 'method must be "simplex" or "lm", not "newton"'),  # no such minimiser
    ({"mask": [(3400, 3300)]}, r"a mask range must be two field values lo < hi, not \[3400, 3300\]"),
    ({"mask": [(0, 1e6)]}, "the masks leave 0 points to compare"),
    ({"mask": [(1, 2, 3)]}, r"a mask range must be a pair \(lo, hi\)"),
    ({"bounds": {"species[0].g_y": (1.9, 2.1)}}, "bounds: '1.g_y' is not a fitted parameter of this model"),
    ({"bounds": {"lw_pp": (1, 8)}}, "bounds: 'lw_pp' is not a fitted parameter"),  # species not named
    ({"bounds": {"1.lw_pp": (8, 1)}}, r"bounds: '1.lw_pp' needs \[lo, hi\] with lo < hi, not \[8, 1\]"),
    ({"bounds": {"1.lw_pp": (-1, 0)}}, "must allow a linewidth above 0.001 G"),
    ({"bounds": {"1.lw_pp": (float("nan"), 8)}}, r"bounds: '1.lw_pp' needs \[lo, hi\] with lo < hi, not \[nan, 8\]"),
    ({"bounds": {"1.lw_pp": (-1e308, 1e308)}}, "'1.lw_pp' has a bound beyond the values a parameter can hold"),
])
def test_bad_options_raise_value_error(options, message):
    model, target = offset_spectrum(0)
    with pytest.raises(ValueError, match=message):
        model.fit(target, seed=1, **options)


# The options file gives the keywords; the fit with them is the console
# program's with --fit-options, results document bit for bit.
@pytest.mark.skipif(console_binary() is None, reason="the console program is not named")
def test_options_file_fit_matches_the_console_program(examples):
    subprocess.run([console_binary(), "nitroxide_baseline.par", "--fit-options", "nitroxide_baseline.toml",
                    "--seed", "7", "--results", "console.json"], check=True, capture_output=True)
    options = powderfit.read_fit_options("nitroxide_baseline.toml")
    assert options["baseline"] == 1 and options["scale"] == "lsq" and options["mask"] == [(3445.0, 3455.0)]
    model = powderfit.read_parameters("nitroxide_baseline.par")
    measured = powderfit.load_spectrum("nitroxide_baseline.txt", grid=model)
    result = model.fit(measured, seed=7, **options)
    assert result.to_json() == (examples / "console.json").read_text()
    (examples / "bad.toml").write_text("baseline = 9\n")
    with pytest.raises(ValueError, match="bad.toml: line 1: key 'baseline'"):
        powderfit.read_fit_options("bad.toml")
    # fit_many takes the file for every row, or a row's own options
    rows = [("nitroxide_baseline.par", "nitroxide_baseline.txt", 7, "a"),
            {"parfile": "nitroxide_baseline.par", "measured": "nitroxide_baseline.txt", "seed": 7, "name": "b",
             "options": {"scale": "least"}}]
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        out = powderfit.fit_many(rows, executor=pool, options="nitroxide_baseline.toml")
    assert out[0]["results"] == json.loads(result.to_json())
    assert out[1]["status"] == "failed" and out[1]["error"].startswith('scale must be "max" or "lsq"')


# A fit options file saved with a byte order mark reads as the file without.
def test_options_file_with_a_byte_order_mark(examples):
    (examples / "bom.toml").write_bytes(b"\xef\xbb\xbf" + (examples / "nitroxide_baseline.toml").read_bytes())
    assert powderfit.read_fit_options("bom.toml") == powderfit.read_fit_options("nitroxide_baseline.toml")
