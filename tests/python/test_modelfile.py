"""Model files from Python: read_model gives one spectrum per [[spectrum]]."""
import os

import numpy as np
import pytest

import powderfit

EXAMPLES = os.environ.get("POWDERFIT_EXAMPLES", os.path.join(os.path.dirname(__file__), "..", "..", "examples"))


def test_a_parameter_file_read_as_a_model_gives_its_spectrum_on_the_400_scale():
    model = powderfit.read_model(os.path.join(EXAMPLES, "copper.par"))
    (s,) = model.simulate()
    legacy = powderfit.read_parameters(os.path.join(EXAMPLES, "copper.par")).simulate()
    assert s.field.dtype == np.float64 and s.intensity.dtype == np.float64
    assert s.parameter_file_engine
    np.testing.assert_array_equal(s.intensity, np.asarray(legacy.intensity, dtype=np.float64))
    np.testing.assert_array_equal(s.field, np.asarray(legacy.field, dtype=np.float64))


def test_the_example_model_file_gives_each_spectrum_on_its_own_axis(tmp_path):
    model = powderfit.read_model(os.path.join(EXAMPLES, "copper_nitrogen.toml"))
    spectra = model.simulate()
    assert [s.name for s in spectra] == ["X", "Q"]
    for s, (first, last) in zip(spectra, [(2600.0, 3500.0), (10200.0, 12300.0)]):
        assert len(s.field) == len(s.intensity) == 2048
        assert (s.field[0], s.field[-1]) == (first, last)
        assert np.all(np.isfinite(s.intensity)) and np.max(np.abs(s.intensity)) > 0
        assert not s.parameter_file_engine
    model.write(tmp_path / "again.toml")
    assert powderfit.read_model(tmp_path / "again.toml").text() == model.text()


def test_an_unknown_key_is_refused_naming_the_file_line_and_key(tmp_path):
    p = tmp_path / "bad.toml"
    p.write_text('[[spectrum]]\nfrequency = 9.5\nfield = [1.0, 2.0]\npoints = 8\n[[species]]\ng = 2.0\nlw_gauss = 1\ncount = 0\n')
    with pytest.raises(ValueError, match=r"bad.toml:8: key 'species.count': unknown key"):
        powderfit.read_model(p)
