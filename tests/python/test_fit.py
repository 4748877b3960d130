import json
import os
import signal
import subprocess
import threading
import warnings

import numpy as np
import pytest

import powderfit
from conftest import EXAMPLES, console_binary, fixed3


def quick(model):
    """Fewer iterations and one restart: the tests need a fit, not a good one."""
    model.max_iterations = 60
    model.restarts = 0
    return model


# The same files and seed give the console program's results document, bit
# for bit, and the measured values it loads.
@pytest.mark.skipif(console_binary() is None, reason="the console program is not named")
def test_fit_gives_the_console_programs_results(examples):
    subprocess.run([console_binary(), "nitroxide_fit.par", "--seed", "7", "--results", "console.json"],
                   check=True, capture_output=True)
    model = powderfit.read_parameters("nitroxide_fit.par")
    measured = powderfit.load_spectrum("nitroxide_measured.txt", grid=model)
    assert measured.format == "Two column ASCII"
    result = model.fit(measured, seed=7)
    assert result.to_json() == (examples / "console.json").read_text()
    doc = json.loads(result.to_json())
    assert result.evaluations == doc["fit"]["evaluations"]
    assert [p.value for p in result.parameters] == pytest.approx([p["value"] for p in doc["fit"]["parameters"]])
    assert [p.stderr for p in result.parameters] == pytest.approx([p["stderr"] for p in doc["fit"]["parameters"]])
    assert np.allclose([p.ci95 for p in result.parameters], [p["ci95"] for p in doc["fit"]["parameters"]])
    assert result.correlation.shape == (5, 5) and np.allclose(result.correlation, doc["fit"]["correlation"])
    assert result.noise == pytest.approx(doc["fit"]["noise"]) and result.warnings == doc["fit"]["warnings"]
    assert [(p.species, p.nucleus, p.name) for p in result.parameters] == [
        (0, None, "lw_pp"), (0, None, "g_x"), (0, None, "g_z"), (0, 0, "A_x"), (0, 0, "A_z")]
    assert result.model.species[0].lw_pp == pytest.approx(3.2, abs=0.05)
    assert model.species[0].lw_pp == pytest.approx(3.7)  # the model fitted is left as it was
    assert len(result.restarts) == model.restarts + 2
    assert "<svg" in result._repr_svg_() and "lw_pp" in repr(result)
    # the fitted spectrum and the measured one as the console's simulation file holds them
    rows = [f"{fixed3(x)}, {fixed3(m)}, {fixed3(y)}" for x, m, y in
            zip(result.simulation.field, result.measured.intensity, result.simulation.intensity)]
    assert rows == (examples / "nitroxide_fit_sim.txt").read_bytes().decode().split("\r\n")[:-1]
    # fitting the plain values gives the same fit
    again = model.fit(measured.intensity, seed=7)
    assert again.to_json() == result.to_json()


# Spectrometer files are resampled onto the model's axis; without a grid they
# keep their own points.  A frequency that differs is a Python warning.
def test_load_spectrum_formats(examples):
    model = powderfit.read_parameters("bes3t/fit.par")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        s = powderfit.load_spectrum("bes3t/nitroxide.DSC", grid=model)
    assert s.format.startswith("BES3T") and s.format.endswith("resampled")
    assert len(s) == model.points and np.array_equal(s.field, model.field)
    assert np.max(np.abs(s.intensity)) == pytest.approx(400)
    own = powderfit.load_spectrum("bes3t/nitroxide.DSC")
    assert len(own) == 1024 and own.frequency == pytest.approx(9.5, rel=0.01)
    model.frequency = 9.0
    with pytest.warns(powderfit.FrequencyWarning, match="differs from the model's"):
        powderfit.load_spectrum("bes3t/nitroxide.DSC", grid=model)
    # a legacy file on another axis than the model's is resampled, not compared point for point
    other = powderfit.read_parameters("nitroxide_fit.par")
    other.points = 256
    r = powderfit.load_spectrum("nitroxide_measured.txt", grid=other)
    assert r.format == "text columns, resampled" and len(r) == 256
    with pytest.raises(ValueError, match="has 512 points, the model 256"):
        other.fit(powderfit.load_spectrum("nitroxide_measured.txt"))


# An HP-PC file gives its axis from its header and is loaded point for point.
def test_load_spectrum_hp_pc(examples):
    model = powderfit.read_parameters("nitroxide.par")
    sim = model.simulate()
    (examples / "hppc.txt").write_text(f"ESRF\n{model.sweep}\n{model.centre}\n{model.points}\n"
                                       + "".join(f"{y!r}\n" for y in sim.intensity.tolist()))
    for grid in (None, model):
        s = powderfit.load_spectrum("hppc.txt", grid=grid)
        assert s.format == "HP-PC ASCII"
        assert np.array_equal(s.field, model.field)
        assert np.allclose(s.intensity, sim.intensity, atol=1e-3)
    model.points = 256
    with pytest.raises(ValueError, match="holds 512 points; the model has 256"):
        powderfit.load_spectrum("hppc.txt", grid=model)


def test_load_spectrum_errors(examples, tmp_path):
    model = powderfit.read_parameters("nitroxide_fit.par")
    cases = [
        ("missing.txt", FileNotFoundError, "cannot open"),  # no such file
        ("bes3t/missing.DSC", OSError, "missing.DSC"),  # importer format, no such file
        ("words.txt", ValueError, "words.txt"),  # no numbers at all
        ("zero.txt", powderfit.StopError, "No experimental data"),  # the loader's stop
    ]
    (examples / "words.txt").write_text("field intensity\nno numbers here\n")
    (examples / "zero.txt").write_text("".join(f"{x:.4f} 0\n" for x in model.field))
    for name, error, message in cases:
        with pytest.raises(error, match=message):
            powderfit.load_spectrum(name, grid=model)
    with pytest.raises(TypeError):
        powderfit.load_spectrum("nitroxide_measured.txt", grid="fit.par")


def small_fit_model():
    model = quick(powderfit.read_parameters(EXAMPLES / "nitroxide.par"))
    model.points = 256
    target = model.simulate()
    sp = model.species[0]
    sp.lw_pp = 3.5
    sp.fit.lw_pp = True
    sp.nuclei[0].fit.A_z = True
    return model, target


# The progress function sees every evaluation; a true return stops the fit
# with the best point; an exception stops it and comes through.
def test_progress_and_stopping():
    model, target = small_fit_model()
    seen = []
    r = model.fit(target, seed=3, progress=lambda n, e: seen.append((n, e)) or n == 25)
    assert r.cancelled and [n for n, _ in seen] == list(range(1, 26))
    assert r.error == pytest.approx(min(e for _, e in seen), rel=1e-6)

    def boom(n, e):
        if n == 10:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        model.fit(target, seed=3, progress=boom)
    with pytest.raises(ValueError, match="whole number from 21 to 998"):
        model.fit(target, max_iterations=5)
    with pytest.raises(ValueError, match="seed must be"):
        model.fit(target, seed=-1)
    with pytest.raises(ValueError, match="must have 256 points"):
        model.fit(target.intensity[:100])
    model.species[0].fit.lw_pp = False
    model.species[0].nuclei[0].fit.A_z = False
    with pytest.raises(ValueError, match="no parameter is flagged"):
        model.fit(target)


# Arguments of the wrong kind are a TypeError, numbers the fit cannot take a
# ValueError, each naming the argument, before any work (no binding's dump of
# signatures).
@pytest.mark.parametrize("arguments, error, message", [
    ({"seed": 7.0}, ValueError, r"^seed must be a whole number from 0 to 2147483647, not 7.0 \(float\)$"),  # a float
    ({"seed": "7"}, TypeError, r"^seed must be a whole number from 0 to 2147483647, not str$"),  # text
    ({"seed": 2 ** 63}, ValueError, r"^seed must be .*, not 9223372036854775808$"),  # beyond a C long
    ({"seed": True}, ValueError, r"^seed must be .*, not True \(bool\)$"),  # a flag is no seed
    ({"max_iterations": "500"}, TypeError, r"^max_iterations must be a number, not str$"),  # text
    ({"restarts": 2 ** 63}, ValueError, r"^restarts must be a whole number from 0 to 9"),  # the library's range
    ({"tolerance": 10 ** 400}, ValueError, r"^tolerance must be a finite number, not an integer of 401 digits$"),
    ({"progress": 5}, TypeError, r"^progress must be a function"),  # not callable
])
def test_wrong_arguments_name_the_argument(arguments, error, message):
    model, target = small_fit_model()
    with pytest.raises(error, match=message):
        model.fit(target, **arguments)


@pytest.mark.parametrize("arguments, error, message", [
    ({"x_column": "1"}, TypeError, r"^x_column must be a whole number from 1 to 2147483647, not str$"),  # text
    ({"y_column": 2 ** 63}, ValueError, r"^y_column must be a whole number from 1 to 2147483647"),  # beyond a C int
    ({"y_column": 0}, ValueError, r"^y_column must be a whole number from 1"),  # columns count from 1
])
def test_wrong_columns_name_the_argument(examples, arguments, error, message):
    with pytest.raises(error, match=message):
        powderfit.load_spectrum("nitroxide_measured.txt", **arguments)


# Ctrl-C during a fit (no progress function) cancels it with KeyboardInterrupt.
def test_ctrl_c_cancels_a_fit():
    model, target = small_fit_model()
    model.max_iterations = 998
    model.restarts = 9
    model.tolerance = 0
    model.species[0].fit.g_x = model.species[0].fit.g_z = True  # about half a second of fitting
    timer = threading.Timer(0.05, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        model.fit(target, seed=3)
    timer.join()


# Fits in threads run at once and give what they give one after the other.
def test_fits_in_threads():
    model, target = small_fit_model()
    alone = model.fit(target, seed=11).to_json()
    results = [None] * 3

    def work(i):
        results[i] = model.fit(target, seed=11).to_json()

    threads = [threading.Thread(target=work, args=(i,)) for i in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [alone] * 3
