"""The joint fit of a model file from Python."""
import json
import os
import signal
import subprocess
import threading
import time

import numpy as np
import pytest

import powderfit

EXAMPLES = os.environ.get("POWDERFIT_EXAMPLES", os.path.join(os.path.dirname(__file__), "..", "..", "examples"))

SPECIES = '[[species]]\nname = "R"\ng = [2.004, 2.004]\nlw_gauss = 4.0\n'


def noisy_model(tmp_path):
    """A measured spectrum of one narrow line, 3 x the model + 5 with noise,
    and the model file that fits it (g_par tied to g_perp)."""
    truth = tmp_path / "truth.toml"
    truth.write_text('[[spectrum]]\nfrequency = 9.5\nfield = [3350.0, 3430.0]\npoints = 200\n' + SPECIES)
    (s,) = powderfit.read_model(truth).simulate()
    rng = np.random.default_rng(29)
    y = 3.0 * s.intensity + 5.0 + 0.01 * np.max(np.abs(s.intensity)) * 3.0 * rng.standard_normal(len(s.field))
    np.savetxt(tmp_path / "meas.txt", np.column_stack([s.field, y]))
    model = tmp_path / "m.toml"
    model.write_text('[[spectrum]]\nname = "X"\nfrequency = 9.5\nmeasured = "meas.txt"\nbaseline = 0\n'
                     '[[species]]\nname = "R"\ng = [2.0042, 2.0042]\nlw_gauss = 4.5\n'
                     '[vary]\n"R.g_perp" = [2.0, 2.01]\n"R.lw_gauss" = [1.0, 10.0]\n'
                     '[tie]\n"R.g_par" = "R.g_perp"\n[fit]\nseed = 4\n')
    return model


def test_a_fit_gives_parameters_ties_and_spectra_and_recovers_the_truth(tmp_path):
    result = powderfit.read_model(noisy_model(tmp_path)).fit(seed=11)
    assert result.seed == 11
    assert [p.path for p in result.parameters] == ["R.g_perp", "R.lw_gauss"]
    for p, truth in zip(result.parameters, [2.004, 4.0]):
        assert abs(p.value - truth) < 4 * p.stderr
        assert p.ci95[0] < p.value < p.ci95[1]
    (t,) = result.tied
    assert (t.path, t.value) == ("R.g_par", result["R.g_perp"])
    assert t.stderr == pytest.approx(result.parameters[0].stderr, rel=1e-3)
    (s,) = result.spectra
    assert s.name == "X" and s.points == 200
    np.testing.assert_allclose(s.residual, s.measured - s.simulated)
    assert 0.5 < s.reduced_chi2 < 2.0
    assert 0.5 < result.error < 2.0


def test_to_json_is_the_console_results_document(tmp_path):
    binary = os.environ.get("POWDERFIT_BINARY")
    if not binary:
        pytest.skip("the console program is not named (POWDERFIT_BINARY)")
    model = noisy_model(tmp_path)
    subprocess.run([binary, str(model), "--seed", "5", "--results", str(tmp_path / "r.json")], check=True,
                   stdout=subprocess.DEVNULL)
    assert powderfit.read_model(str(model)).fit(seed=5).to_json() == (tmp_path / "r.json").read_text()


def test_a_fit_without_a_measured_file_is_refused(tmp_path):
    model = tmp_path / "m.toml"
    model.write_text('[[spectrum]]\nfrequency = 9.5\nfield = [3350.0, 3430.0]\npoints = 20\n' + SPECIES +
                     '[vary]\n"R.g_perp" = [2.0, 2.01]\n')
    with pytest.raises(Exception, match="no spectrum has a measured file"):
        powderfit.read_model(model).fit()


# Ctrl-C during a model file's fit stops it promptly with KeyboardInterrupt.
def test_ctrl_c_stops_a_model_file_fit():
    model = powderfit.read_model(os.path.join(EXAMPLES, "xq_pair.toml"))  # about ten seconds of fitting
    timer = threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT))
    started = time.monotonic()
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        model.fit(seed=1)
    timer.join()
    assert time.monotonic() - started < 5
