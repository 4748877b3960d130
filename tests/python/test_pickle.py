import concurrent.futures
import copy
import gc
import json
import multiprocessing
import pickle
import sys
import time

import numpy as np
import pytest

import powderfit
from conftest import EXAMPLES


def round_trips(x):
    """x pickled and read back, and x deep-copied."""
    return [pickle.loads(pickle.dumps(x)), copy.deepcopy(x)]


def fitted(examples):
    """A model read from a file, with values its text would round, its
    measured spectrum loaded onto it, fit options from a file and the fit."""
    model = powderfit.read_parameters("nitroxide_baseline.par")
    model.max_iterations = 60
    model.restarts = 0
    model.species[0].lw_pp = float(np.nextafter(np.float32(3.3), np.float32(4)))  # one bit above 3.3
    model.species[0].fit.lw_perp = True
    model.simulation_file = "elsewhere_sim.txt"
    measured = powderfit.load_spectrum("nitroxide_baseline.txt", grid=model)
    options = powderfit.read_fit_options("nitroxide_baseline.toml")
    return model, measured, options, model.fit(measured, seed=7, **options)


def same_model(a, b):
    assert a.parameter_text == b.parameter_text
    assert a.species[0].lw_pp == b.species[0].lw_pp  # bit for bit, not as the text rounds it
    assert a.fitted == b.fitted and a.simulation_file == b.simulation_file
    assert a.parameter_file == b.parameter_file and a.experiment_file == b.experiment_file
    assert np.array_equal(a.simulate().intensity, b.simulate().intensity)


# A model, its loaded measured spectrum, fit options and a fit result come
# back with every value; the read-back model and spectrum fit to the same
# document bit for bit.
def test_values_round_trip(examples):
    model, measured, options, result = fitted(examples)
    for m, s, o, r in round_trips((model, measured, options, result)):
        same_model(m, model)
        assert o == options
        assert s.format == measured.format and s.path == measured.path and s.frequency == measured.frequency
        assert np.array_equal(s.field, measured.field) and np.array_equal(s.intensity, measured.intensity)
        assert m.fit(s, seed=7, **o).to_json() == result.to_json()
        assert r.to_json() == result.to_json() and repr(r) == repr(result)
        same_model(r.model, result.model)
        for name in ("error", "evaluations", "restarts", "seed", "cancelled", "warnings", "noise", "reduced_chi2",
                     "options", "scale", "linear"):
            assert getattr(r, name) == getattr(result, name), name
        assert [repr(p) for p in r.parameters] == [repr(p) for p in result.parameters]
        assert r.baseline.coefficients == result.baseline.coefficients
        assert np.array_equal(r.correlation, result.correlation, equal_nan=True)
        for a, b in ((r.simulation, result.simulation), (r.measured, result.measured)):
            assert np.array_equal(a.field, b.field) and np.array_equal(a.intensity, b.intensity)
        for a in (s.field, s.intensity, r.correlation, r.simulation.intensity):
            assert not a.flags.writeable  # read-only as they were


# Views read back as views of a read-back model: of the same one when they
# travel together, and never of the original.
def test_views_round_trip_with_their_model(examples):
    model = powderfit.read_parameters("nitroxide.par")
    views = (model, model.species[0], model.species[0].nuclei[0], model.species[0].fit)
    for m, sp, nu, flags in round_trips(views):
        sp.lw_pp = 9.0
        nu.A_z = 40.0
        flags.g_x = True
        assert (m.species[0].lw_pp, m.species[0].nuclei[0].A_z, m.fitted) == (9.0, 40.0, [(0, None, "g_x")])
        assert model.species[0].lw_pp != 9.0 and model.fitted == []
    alone = pickle.loads(pickle.dumps(model.species[0].nuclei[0]))
    assert alone.spin == model.species[0].nuclei[0].spin and repr(alone) == repr(model.species[0].nuclei[0])


# A process pool sends the model and the spectrum to a worker and the result back.
def test_fit_in_a_process_pool(examples):
    model, measured, options, result = fitted(examples)
    with concurrent.futures.ProcessPoolExecutor(1) as pool:
        remote = pool.submit(model.fit, measured, seed=7, **options).result()
    assert remote.to_json() == result.to_json()
    assert json.loads(remote.to_json())["fit"]["options"]["baseline"] == 1


_inherited = {}


def _simulate_inherited():
    """In a forked process: simulate the model the fork inherited, then free it."""
    model, want = _inherited.pop("model"), _inherited.pop("want")
    same = np.array_equal(model.simulate().intensity, want)
    del model
    gc.collect()
    sys.exit(0 if same else 1)


# A process forked from one that has simulated (as a process pool forks its
# workers) simulates the model it inherited and frees it, although the
# simulation threads of that model did not come along.
def test_forked_process_uses_and_frees_an_inherited_model():
    model = powderfit.read_parameters(EXAMPLES / "nitroxide.par")  # enough work for threads
    _inherited.update(model=model, want=model.simulate().intensity)
    time.sleep(0.05)  # the simulation threads asleep
    child = multiprocessing.get_context("fork").Process(target=_simulate_inherited)
    child.start()
    _inherited.clear()
    child.join(60)
    if child.is_alive():
        child.kill()
        child.join()
        pytest.fail("the forked process hangs")
    assert child.exitcode == 0


# Bytes that are not a pickled model of this version are refused, not read.
def test_damaged_state_is_refused():
    state = powderfit.Model()._core.__getstate__()
    cases = [
        (state[:-1], "cut short"),  # the last byte missing
        (state[:40], "cut short"),  # most of it missing
        (state + b"\0", "not a pickled powderfit model"),  # a byte too many
        (b"powderfit-model 0\n" + state[18:], "not a pickled powderfit model"),  # another version
    ]
    for data, message in cases:
        core = powderfit._core.Core.__new__(powderfit._core.Core)
        with pytest.raises(ValueError, match=message):
            core.__setstate__(data)
