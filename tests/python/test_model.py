import copy

import numpy as np
import pytest

import powderfit
from conftest import EXAMPLES, GOLDEN, fixed3


# Every example with a golden simulation file simulates to exactly its values.
@pytest.mark.parametrize("name", ["copper", "nitroxide", "organic_radical", "rhombic"])
def test_simulation_matches_the_console_program(name):
    model = powderfit.read_parameters(EXAMPLES / f"{name}.par")
    sim = model.simulate()
    assert sim.field.dtype == np.float32 and sim.intensity.dtype == np.float32
    assert len(sim) == model.points
    want = (GOLDEN / f"{name}_sim.txt").read_bytes().decode().split("\r\n")[:-1]
    got = [f"{fixed3(x)}, {fixed3(y)}" for x, y in zip(sim.field, sim.intensity)]
    assert got == want
    assert np.array_equal(sim.field, model.field)  # the axis without a simulation
    assert not sim.intensity.flags.writeable


# A model built here holds the same state as the file's and simulates the same bits.
def test_model_built_without_a_file():
    ref = powderfit.read_parameters(EXAMPLES / "nitroxide.par")
    r = ref.species[0]
    m = powderfit.Model(frequency=ref.frequency, centre=ref.centre, sweep=ref.sweep, points=ref.points,
                        harmonic=ref.harmonic)
    sp = m.add_species(**{n: getattr(r, n) for n in powderfit.SPECIES_PARAMETERS},
                       theta_code=r.theta_code, phi_points=r.phi_points, line_shape=r.line_shape)
    rn = r.nuclei[0]
    sp.add_nucleus(spin=rn.spin, **{n: getattr(rn, n) for n in powderfit.NUCLEUS_PARAMETERS})
    assert np.array_equal(m.simulate().intensity, ref.simulate().intensity)
    assert repr(m).startswith("<powderfit.Model: ")
    assert "1 nucleus" in repr(sp)
    # a second species, then removed again: the first is untouched
    m.add_species(intensity=0.5, lw_pp=2.0, g_x=2.1, g_z=2.0, theta_code=2).add_nucleus(spin=0.5, A_z=10)
    m.species[1].fit.lw_pp = True
    m.remove_species(0)
    assert len(m.species) == 1 and m.species[0].lw_pp == 2.0 and m.species[0].fit.lw_pp
    assert m.species[0].nuclei[0].A_z == 10.0
    m.species[0].remove_nucleus()
    assert m.species[0].nuclei == []


# A species added without g_y or intensity is an axial one of intensity 1:
# the file's copper species, given only the values that differ from those.
def test_new_species_is_axial_with_intensity_one():
    ref = powderfit.read_parameters(EXAMPLES / "copper.par")
    m = powderfit.Model(frequency=ref.frequency, centre=ref.centre, sweep=ref.sweep, points=ref.points)
    sp = m.add_species(lw_pp=18, lw_perp=12, g_x=2.06, g_z=2.27, theta_code=4)
    sp.add_nucleus(spin=1.5, A_x=15, A_z=170, Q=2)
    assert (sp.intensity, sp.g_y) == (1.0, 0.0)
    assert np.array_equal(m.simulate().intensity, ref.simulate().intensity)
    # a g_y given makes it rhombic; without phi points the stop says why
    sp.g_y = 2.1
    with pytest.raises(powderfit.StopError, match=r"^inconsistent nonaxial species 1: "
                       r"NPHI CANNOT BE ZERO FOR NONAXIAL SYSTEM \(a g_y or an A_y above 0") as e:
        m.simulate()
    assert " NPHI CANNOT BE ZERO FOR NONAXIAL SYSTEM" in e.value.records


# Refused assignments raise ValueError with the library's message and change nothing.
def test_refused_values_raise_value_error():
    m = powderfit.read_parameters(EXAMPLES / "nitroxide.par")
    before = m.parameter_text
    sp, nu = m.species[0], m.species[0].nuclei[0]
    cases = [
        (m, "points", 1024, "points must be a whole number from 128 to 512, not 1024"),  # above the range
        (m, "points", 300.5, "points must be a whole number from 128 to 512, not 300.5"),  # not whole
        (m, "harmonic", 3, "harmonic must be a whole number from 1 to 2, not 3"),
        (m, "restarts", -1, "restarts must be a whole number from 0 to 9, not -1"),
        (sp, "lw_pp", float("nan"), "lw_pp must be a finite number, not nan"),  # NaN never stored
        (sp, "g_x", float("inf"), "g_x must be a finite number, not inf"),
        (sp, "theta_code", 5, "theta_code must be a whole number from 0 to 4, not 5"),
        (nu, "spin", 0.7, "spin must be a whole or half-whole number from 0 to 9.5, not 0.7"),
    ]
    for target, name, value, message in cases:
        with pytest.raises(ValueError) as e:
            setattr(target, name, value)
        assert str(e.value) == message
    with pytest.raises(TypeError):
        sp.lw_pp = "wide"  # not a number at all
    with pytest.raises(AttributeError):
        sp.fit.width = True  # no such parameter
    with pytest.raises(TypeError):
        m.add_species(width=3)
    with pytest.raises(ValueError, match="at most 128 characters"):
        m.simulation_file = "x" * 129
    assert m.parameter_text == before
    # a species view that outlived its species
    stale = m.species[0]
    m.remove_species(0)
    with pytest.raises(ValueError, match="species 1 does not exist"):
        stale.lw_pp


# Values in user units, fit flags and the fit's order through the views.
def test_values_and_fit_flags():
    m = powderfit.read_parameters(EXAMPLES / "nitroxide.par")
    sp = m.species[0]
    sp.g_x = 2.0061
    assert abs(sp.g_x - 2.0061) < 1e-6
    m.harmonic = 2
    assert m.harmonic == 2 and isinstance(m.points, int)
    sp.nuclei[0].fit.A_z = True
    sp.fit.lw_pp = True
    assert sp.fit.lw_pp and not sp.fit.g_y
    assert m.fitted == [(0, None, "lw_pp"), (0, 0, "A_z")]
    assert "lw_pp=True" in repr(sp.fit)


# Written and read back, a model is the same; copies are independent.
def test_write_copy_and_read_back(tmp_path):
    m = powderfit.read_parameters(EXAMPLES / "nitroxide_fit.par")
    c = copy.copy(m)
    c.species[0].lw_pp = 9.0
    assert m.species[0].lw_pp == pytest.approx(3.7)
    out = tmp_path / "out.par"
    c.write(out)
    back = powderfit.read_parameters(out)
    assert back.parameter_text == c.parameter_text
    assert back.parameter_text.startswith("powderfit example: fit a nitroxide")
    assert back.experiment_file == "nitroxide_measured.txt"
    assert "Freq" in m.report() or "9.5" in m.report()


# File and content errors become OSError and ValueError, the error stop StopError.
def test_errors_become_python_exceptions(tmp_path):
    with pytest.raises(FileNotFoundError, match=r"^\*ERR\* cannot open file"):
        powderfit.read_parameters(tmp_path / "missing.par")
    bad = tmp_path / "bad.par"
    bad.write_text((EXAMPLES / "nitroxide.par").read_text().replace("Data points     ' 512", "Data points     ' 512.0"))
    with pytest.raises(ValueError, match=r"^\*ERR\* .*bad.par, line 14: an integer was expected and '512.0' was found"):
        powderfit.read_parameters(bad)
    m = powderfit.read_parameters(EXAMPLES / "nitroxide.par")
    with pytest.raises(OSError, match="cannot create file"):
        m.write(tmp_path / "no" / "such" / "dir.par")
    m.species[0].intensity = 0
    with pytest.raises(powderfit.StopError, match="NO SPECTRUM") as e:
        m.simulate()
    assert isinstance(e.value, ValueError)
    assert any("*** STOP ***" in r for r in e.value.records)


def test_svg_and_reprs():
    m = powderfit.read_parameters(EXAMPLES / "nitroxide.par")
    sim = m.simulate()
    assert "<svg" in sim._repr_svg_()
    assert "512 points" in repr(sim)
    assert "nucleus" in repr(m.species[0])
    assert callable(powderfit.read_parameters) and powderfit.read_parameters.__doc__

