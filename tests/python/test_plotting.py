"""Figures of fit results: result.plot() draws every spectrum on its measured
scale with the simulation, the baseline and the residual."""
import sys

import numpy as np
import pytest

import powderfit

pytest.importorskip("matplotlib")

SPECIES = '[[species]]\nname = "R"\ng = [2.004, 2.004]\nlw_gauss = 4.0\n'


def two_spectrum_fit(tmp_path):
    """A model-file fit of a measured spectrum (3 x the model + a sloped
    baseline, noise, one masked range) beside a spectrum without a measured file."""
    truth = tmp_path / "truth.toml"
    truth.write_text('[[spectrum]]\nfrequency = 9.5\nfield = [3350.0, 3430.0]\npoints = 160\n' + SPECIES)
    (s,) = powderfit.read_model(truth).simulate()
    rng = np.random.default_rng(31)
    big = np.max(np.abs(s.intensity))
    y = 3.0 * s.intensity + 0.2 * big + 0.001 * big * (s.field - 3350.0) + 0.02 * big * rng.standard_normal(len(s.field))
    np.savetxt(tmp_path / "meas.txt", np.column_stack([s.field, y]))
    model = tmp_path / "m.toml"
    model.write_text('[[spectrum]]\nname = "X"\nfrequency = 9.5\nmeasured = "meas.txt"\nbaseline = 1\n'
                     'mask = [[3420.0, 3430.0]]\n'
                     '[[spectrum]]\nname = "S"\nfrequency = 9.5\nfield = [3350.0, 3430.0]\npoints = 50\n'
                     '[[species]]\nname = "R"\ng = [2.0041, 2.0041]\nlw_gauss = 4.3\n'
                     '[vary]\n"R.lw_gauss" = [1.0, 10.0]\n[fit]\nseed = 2\n')
    return model, powderfit.read_model(model).fit()


def lines(ax):
    return {l.get_label(): np.asarray(l.get_ydata(), dtype=float) for l in ax.get_lines()}


def test_a_model_fit_plot_draws_each_spectrum_with_its_baseline_and_residual(tmp_path):
    model, result = two_spectrum_fit(tmp_path)
    x, s = result.spectra
    # The baseline is the fitted polynomial: what remains of the fitted trace
    # without it is the raw simulation of the fitted model times the scale.
    raw = powderfit.ModelFile(powderfit._core.ModelFile.from_text(result.fitted_model, str(model))).simulate()[0]
    scale = next(l.value for l in result.linear if (l.spectrum, l.name) == ("X", "scale"))
    np.testing.assert_allclose(x.simulated - x.baseline, scale * raw.intensity, rtol=1e-9,
                               atol=1e-9 * np.max(np.abs(x.simulated)))
    assert np.max(np.abs(np.diff(x.baseline, 2))) < 1e-9 * np.max(np.abs(x.baseline))  # order 1: a straight line
    assert s.baseline is None and s.measured is None

    fig = result.plot()
    axes = fig.get_axes()
    assert len(axes) == 4  # a trace and a residual axis per spectrum
    top, bottom = axes[0], axes[1]
    assert top.get_title().startswith("X")
    drawn = lines(top)
    np.testing.assert_array_equal(drawn["measured"], x.measured)
    np.testing.assert_array_equal(drawn["simulation"], x.simulated)
    np.testing.assert_array_equal(drawn["baseline"], x.baseline)
    residual = [l for l in bottom.get_lines() if len(l.get_ydata()) == len(x.field)]
    np.testing.assert_array_equal(residual[0].get_ydata(), x.measured - x.simulated)
    assert len(bottom.collections) == 1  # the masked range shaded
    assert axes[2].get_title() == "S"
    assert set(lines(axes[2])) == {"simulation"}  # nothing measured, no baseline


@pytest.mark.parametrize("options", [
    {},  # a plain fit: simulation and measured on the 400 scale
    {"baseline": 1, "scale": "lsq", "mask": [(3370.0, 3380.0)]},  # the simulation scaled, baseline added, a mask
    {"baseline": 0, "scale": "max"},  # both at 400 with a baseline
])
def test_a_parameter_file_fit_plot_is_on_the_measured_scale(examples, options):
    model = powderfit.read_parameters("nitroxide_fit.par")
    measured = powderfit.load_spectrum("nitroxide_measured.txt", grid=model)
    result = model.fit(measured, seed=3, max_iterations=150, **options)
    fig = result.plot()
    top, bottom = fig.get_axes()
    field = result.measured.field.astype(float)
    residual = np.asarray(bottom.get_lines()[-1].get_ydata(), dtype=float)
    keep = np.ones(field.shape, dtype=bool)
    for lo, hi in options.get("mask", []):
        keep &= (field < lo) | (field > hi)
    # The fit's error is the mean squared residual it minimised: the drawn
    # residual must be that very residual.
    assert np.mean(residual[keep] ** 2) == pytest.approx(result.error, rel=1e-4)
    assert ("baseline" in lines(top)) == ("baseline" in options)


def test_without_matplotlib_plot_names_the_package(tmp_path, monkeypatch):
    for name in [m for m in sys.modules if m == "matplotlib" or m.startswith("matplotlib.")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    model, result = two_spectrum_fit(tmp_path)
    with pytest.raises(ImportError, match="python3-matplotlib"):
        result.plot()
