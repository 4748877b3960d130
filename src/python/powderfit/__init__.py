"""powderfit: simulation and fitting of EPR powder spectra.

The same engine as the console program ``powderfit``: a model read from a
parameter file (or built here) simulates to the very bits the console program
writes, and fits the parameters flagged for fitting to a measured spectrum by
the same downhill simplex with random restarts.

Spectra are NumPy ``float32`` arrays.  Species and nuclei are numbered from 0
here (``model.species[0].nuclei[0]``); the parameter file and the results
document number them from 1.

Examples
--------
>>> import powderfit
>>> model = powderfit.read_parameters("examples/bes3t/fit.par")
>>> measured = powderfit.load_spectrum("examples/bes3t/nitroxide.DSC", grid=model)
>>> result = model.fit(measured, seed=7)
>>> for p in result.parameters:
...     print(p.name, p.value, p.stderr)
>>> result.model.write("fitted.par")

Errors of the library become Python exceptions carrying the program's message:
``OSError`` (or its subclasses such as ``FileNotFoundError``) for a file that
cannot be opened or written, ``ValueError`` for malformed contents and refused
values, and ``StopError`` (a ``ValueError``) for the program's error stop.  An
argument of the wrong kind (a string for a number) is a ``TypeError``.

Models, species, spectra and fit results can be pickled and deep-copied (a
process pool sends them so); a pickled model reads back with every value, its
file's titles and its measured spectrum.
"""

import concurrent.futures as _futures
import json as _json
import collections as _collections
import os
import re
import warnings as _warnings

import numpy as np

from . import _core
from ._core import StopError
from .modelfit import ModelFitResult
from .tables import results_table

__all__ = [
    "Model",
    "Species",
    "Nucleus",
    "FitFlags",
    "Spectrum",
    "FitResult",
    "Parameter",
    "LinearTerm",
    "Baseline",
    "StopError",
    "FrequencyWarning",
    "read_parameters",
    "read_model",
    "ModelFitResult",
    "results_table",
    "ModelFile",
    "SimulatedSpectrum",
    "load_spectrum",
    "read_fit_options",
    "fit_many",
    "SPECIES_PARAMETERS",
    "NUCLEUS_PARAMETERS",
]

__version__ = _core.version

#: Names of the fittable parameters of a species, in the parameter table's order.
SPECIES_PARAMETERS = tuple(_core.species_parameters)
#: Names of the fittable parameters of a nucleus.
NUCLEUS_PARAMETERS = tuple(_core.nucleus_parameters)

_RUN_SETTINGS = {
    # name: (whole number, description)
    "frequency": (False, "Microwave frequency in GHz."),
    "centre": (False, "Field centre of the sweep in gauss."),
    "sweep": (False, "Sweep width in gauss (negative for a falling field)."),
    "points": (True, "Number of field points, 128 to 512."),
    "harmonic": (True, "1 for the first derivative, 2 for the second."),
    "load": (True, "Load flag of the parameter file (0 or 1)."),
    "optimize": (True, "Optimise flag of the parameter file (0 or 1)."),
    "max_iterations": (True, "Simplex iterations per restart, 21 to 998."),
    "restarts": (True, "Random restarts of the simplex, 0 to 9."),
    "tolerance": (False, "Fractional tolerance that ends a simplex run."),
}
_SPECIES_SETTINGS = {
    "theta_code": "Theta grid code, 0 to 4.",
    "phi_points": "Points of the azimuth grid of a rhombic species, 0 to 20.",
    "line_shape": "1 for Lorentzian lines, 0 for Gaussian.",
}


def _sigma_text(stderr):
    """The " ± sigma" of a representation; empty when there is no sigma."""
    return f" ± {stderr:.4g}" if stderr is not None else ""


class FrequencyWarning(UserWarning):
    """A measured file's microwave frequency differs from the model's by more than 0.1 %."""


def _value(x, what):
    """x as a float: TypeError for what is not a number (a string among them)."""
    if isinstance(x, (str, bytes)):
        raise TypeError(f"{what} must be a number, not {type(x).__name__}")
    try:
        return float(x)
    except (TypeError, ValueError):
        raise TypeError(f"{what} must be a number, not {type(x).__name__}") from None
    except OverflowError:
        raise ValueError(f"{what} must be a finite number, not an integer of {len(str(x))} digits") from None


def _checked_index(i, count, what):
    if not isinstance(i, (int, np.integer)):
        raise TypeError(f"{what} indices must be integers, not {type(i).__name__}")
    j = int(i) + count if i < 0 else int(i)
    if not 0 <= j < count:
        raise IndexError(f"{what} index {i} is out of range: there are {count}")
    return j


# ---- species, nuclei, fit flags ------------------------------------------------------


class FitFlags:
    """Fit flags of a species or a nucleus: ``True`` for a parameter the fit varies.

    Read and set them as attributes named like the parameters, e.g.
    ``model.species[0].fit.lw_pp = True``.
    """

    __slots__ = ("_core", "_s", "_n", "_names")

    def __init__(self, core, species, nucleus, names):
        object.__setattr__(self, "_core", core)
        object.__setattr__(self, "_s", species)
        object.__setattr__(self, "_n", nucleus)
        object.__setattr__(self, "_names", names)

    def __getattr__(self, name):
        if name not in self._names:
            raise AttributeError(f"'{name}' has no fit flag; the names are {', '.join(self._names)}")
        return self._core.fit_flag(name, self._s, self._n)

    def __setattr__(self, name, flag):
        if name not in self._names:
            raise AttributeError(f"'{name}' has no fit flag; the names are {', '.join(self._names)}")
        self._core.set_fit_flag(name, self._s, self._n, bool(flag))

    def __dir__(self):
        return list(self._names)

    def __reduce__(self):
        return FitFlags, (self._core, self._s, self._n, self._names)

    def __repr__(self):
        on = [n for n in self._names if self._core.fit_flag(n, self._s, self._n)]
        return f"FitFlags({', '.join(n + '=True' for n in on)})"


def _parameter_property(name, doc):
    def get(self):
        return self._core.get(name, self._s, self._n)

    def set(self, v):
        self._core.set(name, _value(v, name), self._s, self._n)

    return property(get, set, doc=doc)


def _whole_property(name, doc):
    def get(self):
        return int(self._core.get(name, self._s, self._n))

    def set(self, v):
        self._core.set(name, _value(v, name), self._s, self._n)

    return property(get, set, doc=doc)


class Nucleus:
    """A hyperfine-coupled nucleus of a species: ``spin``, ``A_x``, ``A_y``, ``A_z``
    and ``Q`` (couplings in gauss), and their fit flags in ``fit``.

    A view of the model: changing an attribute changes the model.
    """

    __slots__ = ("_core", "_s", "_n")

    def __init__(self, core, species, nucleus):
        self._core, self._s, self._n = core, species, nucleus

    @property
    def index(self):
        """Position of the nucleus in its species' list (from 0)."""
        return self._n - 1

    @property
    def fit(self):
        """The fit flags of A_x, A_y, A_z and Q (a :class:`FitFlags`)."""
        return FitFlags(self._core, self._s, self._n, NUCLEUS_PARAMETERS)

    spin = _parameter_property("spin", "Nuclear spin, a whole or half-whole number from 0 to 9.5.")

    def __repr__(self):
        values = ", ".join(f"{n}={self._core.get(n, self._s, self._n):g}" for n in NUCLEUS_PARAMETERS)
        return f"Nucleus(spin={self.spin:g}, {values}{_flag_text(self.fit)})"


for _n in NUCLEUS_PARAMETERS:
    setattr(Nucleus, _n, _parameter_property(_n, f"{_n} in gauss."))


def _flag_text(flags):
    on = [n for n in flags._names if flags._core.fit_flag(n, flags._s, flags._n)]
    return f", fit: {' '.join(on)}" if on else ""


class Species:
    """A radical species of a model: intensity, linewidths (``lw_pp``, ``lw_perp``,
    gauss), g values (``g_x``, ``g_y``, ``g_z``), grid settings, line shape,
    nuclei, and the fit flags of its parameters in ``fit``.

    A view of the model: changing an attribute changes the model.
    """

    __slots__ = ("_core", "_s", "_n")

    def __init__(self, core, species):
        self._core, self._s, self._n = core, species, 0

    @property
    def index(self):
        """Position of the species in the model's list (from 0)."""
        return self._s - 1

    @property
    def fit(self):
        """The fit flags of the species parameters (a :class:`FitFlags`)."""
        return FitFlags(self._core, self._s, 0, SPECIES_PARAMETERS)

    @property
    def nuclei(self):
        """The nuclei of the species, a list of :class:`Nucleus` views."""
        return [Nucleus(self._core, self._s, n) for n in range(1, int(self._core.get("nuclei", self._s, 0)) + 1)]

    def add_nucleus(self, **values):
        """Adds a nucleus (at most 5 per species) after the others.

        Parameters
        ----------
        **values
            ``spin``, ``A_x``, ``A_y``, ``A_z``, ``Q``; those not given are 0.

        Returns
        -------
        Nucleus
            The new nucleus.
        """
        _check_names(values, ("spin",) + NUCLEUS_PARAMETERS, "a nucleus")
        count = int(self._core.get("nuclei", self._s, 0))
        self._core.set("nuclei", count + 1, self._s, 0)
        nucleus = Nucleus(self._core, self._s, count + 1)
        try:
            for name, v in values.items():
                setattr(nucleus, name, v)
        except Exception:
            self._core.set("nuclei", count, self._s, 0)
            raise
        return nucleus

    def remove_nucleus(self, index=-1):
        """Removes a nucleus; the ones after it move up.

        Parameters
        ----------
        index : int
            Position of the nucleus (from 0; negative counts from the end).
        """
        count = int(self._core.get("nuclei", self._s, 0))
        self._core.remove_nucleus(self._s, _checked_index(index, count, "nucleus") + 1)

    def __repr__(self):
        c, s = self._core, self._s
        values = ", ".join(f"{n}={c.get(n, s, 0):g}" for n in SPECIES_PARAMETERS)
        settings = ", ".join(f"{n}={int(c.get(n, s, 0))}" for n in _SPECIES_SETTINGS)
        count = int(c.get("nuclei", s, 0))
        return (f"Species({values}, {settings}, {count} {'nucleus' if count == 1 else 'nuclei'}"
                f"{_flag_text(self.fit)})")


for _n in SPECIES_PARAMETERS:
    _doc = {"intensity": "Relative intensity.", "lw_pp": "Peak-to-peak linewidth in gauss.",
            "lw_perp": "Perpendicular linewidth in gauss."}.get(_n, f"{_n} (the g value).")
    setattr(Species, _n, _parameter_property(_n, _doc))
for _n, _doc in _SPECIES_SETTINGS.items():
    setattr(Species, _n, _whole_property(_n, _doc))


def _check_names(values, allowed, what):
    for name in values:
        if name not in allowed:
            raise TypeError(f"'{name}' is not a value of {what}; the names are {', '.join(allowed)}")


# ---- fit options ------------------------------------------------------------------------------

_PATH = re.compile(r"species\[(\d+)\](?:\.nuclei\[(\d+)\])?\.(\w+)")


def _bounds_key(key):
    """A parameter as the library names it in bounds: "1.lw_pp", "1.n1.A_z"."""
    if isinstance(key, Parameter):
        key = key.path
    if isinstance(key, tuple) and len(key) == 3:
        s, n, name = key
        return _core.parameter_key(int(s) + 1, int(n) + 1 if n is not None else 0, str(name))
    if not isinstance(key, str):
        raise TypeError(f"a bounds key names a parameter (\"1.lw_pp\" or \"species[0].lw_pp\"), "
                        f"not {type(key).__name__}")
    m = _PATH.fullmatch(key)
    if m:
        s, n, name = m.groups()
        return _core.parameter_key(int(s) + 1, int(n) + 1 if n is not None else 0, name)
    return key


def _whole_number(x, what, lo, hi):
    """x as an int from lo to hi: TypeError for what is not a number, ValueError
    for any other number (a float, a bool, one out of range)."""
    # Checked here too: a number beyond a C int would not reach the library's check.
    if not isinstance(x, (int, float, np.number, np.bool_)):
        raise TypeError(f"{what} must be a whole number from {lo} to {hi}, not {type(x).__name__}")
    if isinstance(x, (bool, np.bool_)) or not isinstance(x, (int, np.integer)):
        raise ValueError(f"{what} must be a whole number from {lo} to {hi}, not {x!r} ({type(x).__name__})")
    if not lo <= x <= hi:
        raise ValueError(f"{what} must be a whole number from {lo} to {hi}, not {x!r}")
    return int(x)


def _pair(r, what, none=None):
    try:
        lo, hi = r
    except (TypeError, ValueError):
        raise ValueError(f"{what} must be a pair (lo, hi), not {r!r}") from None
    return (none[0] if lo is None and none else _value(lo, what),
            none[1] if hi is None and none else _value(hi, what))


def _fit_extras(baseline, scale, mask, bounds, search, starts, method="simplex"):
    """The fit options as the library takes them (checked there against the model)."""
    if starts is not None and search in (None, "none"):
        raise ValueError('starts is given without search="grid" or "random"')
    ranges = []
    if mask is not None:
        items = list(mask)
        if len(items) == 2 and all(isinstance(v, (int, float, np.number)) for v in items):
            items = [items]  # one range
        ranges = [_pair(r, "a mask range") for r in items]
    limits = {}
    for key, r in (bounds or {}).items():
        limits[_bounds_key(key)] = _pair(r, f"bounds of {key!r}", (-np.inf, np.inf))
    if not isinstance(scale, str):
        raise ValueError(f'scale must be "max" or "lsq", not {scale!r}')
    if search is not None and not isinstance(search, str):
        raise ValueError(f'search must be "none", "grid" or "random", not {search!r}')
    order = -1 if baseline is None else _whole_number(baseline, "baseline", 0, 3)
    if not isinstance(method, str):
        raise ValueError(f'method must be "simplex" or "lm", not {method!r}')
    points = 0 if starts is None else _whole_number(starts, "starts", 1, 100000)
    return _core.FitExtras(order, scale, ranges, limits, "none" if search is None else search, points, method)


def read_fit_options(path):
    """Reads a fit options file (TOML, as the console's ``--fit-options`` reads it).

    Parameters
    ----------
    path : str or os.PathLike

    Returns
    -------
    dict
        The keywords of :meth:`Model.fit`: ``baseline``, ``scale``, ``mask``,
        ``bounds``, ``search`` and ``starts``, e.g. ``model.fit(measured,
        **powderfit.read_fit_options("fit.toml"))``.

    Raises
    ------
    OSError
        When the file cannot be opened.
    ValueError
        Bad TOML, an unknown key or a bad value ("*ERR* FILE: line N: key ...").
    """
    return _core.read_fit_options(os.fspath(path))


# ---- the model -------------------------------------------------------------------------------


class Model:
    """A model of a run: what a parameter file holds.

    Run settings are attributes (``frequency``, ``centre``, ``sweep``, ``points``,
    ``harmonic``, ``max_iterations``, ``restarts``, ``tolerance``, ...), the
    species are in ``species``.  Every assignment is checked with the parameter
    file reader's rules: a value the reader would refuse raises ``ValueError``
    with the program's message, and the model stays as it was.

    Parameters
    ----------
    **settings
        Run settings to set, e.g. ``Model(frequency=9.5, centre=3385, sweep=160,
        points=512)``.  A model built without a file has no species and the
        reader's defaults (128 points, 500 iterations, 1 restart); add species
        with :meth:`add_species`.

    See Also
    --------
    read_parameters : a model from a parameter file.
    """

    __slots__ = ("_core", "__weakref__")

    def __init__(self, **settings):
        self._core = _core.Core()
        _check_names(settings, tuple(_RUN_SETTINGS), "the run settings")
        for name, v in settings.items():
            setattr(self, name, v)

    @classmethod
    def _of(cls, core):
        m = cls.__new__(cls)
        m._core = core
        return m

    # species
    @property
    def species(self):
        """The species, a list of :class:`Species` views (at most 7)."""
        return [Species(self._core, s) for s in range(1, int(self._core.get("species", 0, 0)) + 1)]

    def add_species(self, **values):
        """Adds a species after the others.

        Parameters
        ----------
        **values
            Parameters and settings of the species (``intensity``, ``lw_pp``,
            ``lw_perp``, ``g_x``, ``g_y``, ``g_z``, ``theta_code``,
            ``phi_points``, ``line_shape``).  Those not given: ``intensity``
            1, ``g_x`` and ``g_z`` 2, ``g_y`` 0 (an axial species: g_y = g_x),
            the others 0.  A ``g_y`` above 0 makes the species rhombic, which
            needs ``phi_points``.

        Returns
        -------
        Species
            The new species; add its nuclei with :meth:`Species.add_nucleus`.

        Examples
        --------
        >>> model.add_species(lw_pp=3.5, g_x=2.05, g_z=2.25, theta_code=2)  # axial
        """
        _check_names(values, SPECIES_PARAMETERS + tuple(_SPECIES_SETTINGS), "a species")
        count = int(self._core.get("species", 0, 0))
        self._core.set("species", count + 1, 0, 0)
        species = Species(self._core, count + 1)
        try:
            for name, v in {"intensity": 1, "g_y": 0, **values}.items():
                setattr(species, name, v)
        except Exception:
            self._core.set("species", count, 0, 0)
            raise
        return species

    def remove_species(self, index=-1):
        """Removes a species; the ones after it move up.

        Parameters
        ----------
        index : int
            Position of the species (from 0; negative counts from the end).
        """
        count = int(self._core.get("species", 0, 0))
        self._core.remove_species(_checked_index(index, count, "species") + 1)

    @property
    def fitted(self):
        """The parameters flagged for the fit, in the fit's order: a list of
        ``(species, nucleus, name)`` with indices from 0 (``nucleus`` None for a
        species parameter)."""
        return [(s - 1, n - 1 if n else None, name) for s, n, name in self._core.fitted()]

    # files
    @property
    def parameter_file(self):
        """The parameter file the model was read from ("" when built here)."""
        return self._core.file("parameter")

    @property
    def experiment_file(self):
        """The measured spectrum file named by the model."""
        return self._core.file("experiment")

    @experiment_file.setter
    def experiment_file(self, name):
        self._core.set_file("experiment", os.fspath(name))

    @property
    def simulation_file(self):
        """The simulation file named by the model."""
        return self._core.file("simulation")

    @simulation_file.setter
    def simulation_file(self, name):
        self._core.set_file("simulation", os.fspath(name))

    @property
    def printout_file(self):
        """The printout file named by the model."""
        return self._core.file("printout")

    @printout_file.setter
    def printout_file(self, name):
        self._core.set_file("printout", os.fspath(name))

    @property
    def field(self):
        """The field of every point in gauss (``float32``), as :meth:`simulate` gives it."""
        return self._core.field_axis()

    # work
    def simulate(self):
        """Simulates the spectrum of all species.

        Returns
        -------
        Spectrum
            ``field`` in gauss and ``intensity`` scaled to a largest magnitude of
            400, ``float32`` arrays of ``points`` values, bit for bit the values
            the console program computes for the same model.

        Raises
        ------
        StopError
            When the spectrum is zero everywhere ("YMAX = 0     NO SPECTRUM") or a
            species is inconsistent.
        """
        field, intensity = self._core.simulate()
        return Spectrum._made(field, intensity, "simulation", None, None, None)

    def fit(self, measured, seed=None, max_iterations=None, restarts=None, tolerance=None, progress=None, *,
            baseline=None, scale="max", mask=None, bounds=None, search=None, starts=None, method="simplex"):
        """Fits the flagged parameters to a measured spectrum.

        The fit runs on a copy: this model is left as it is, and the fitted one is
        the result's ``model``.  The engine runs without the GIL, so other
        threads go on (and may fit other models, or this one) meanwhile.  Ctrl-C
        cancels the fit and raises ``KeyboardInterrupt``.  No printout file is
        written.

        Parameters
        ----------
        measured : Spectrum or array_like
            The measured spectrum on this model's field axis: best a
            :class:`Spectrum` from ``load_spectrum(path, grid=model)`` (its values
            are then exactly those the console program fits), or ``points``
            intensities of any scale.
        seed : int, optional
            Seed of the random restarts (0 to 2147483647), as the console's
            ``--seed``; by default the clock's.
        max_iterations, restarts, tolerance : optional
            Replace the model's settings for this fit.
        progress : callable, optional
            Called after every evaluation as ``progress(evaluations, error)``
            (``error`` is that evaluation's spectral error).  A true return value
            stops the fit, which then returns the best point so far (``cancelled``
            is True); an exception stops it and is raised.
        baseline : int, optional
            Order (0 to 3) of a polynomial baseline c0 + c1 t + c2 t^2 + c3 t^3,
            t = (B - centre) / (sweep / 2), solved by linear least squares at every
            evaluation; None for none.
        scale : {"max", "lsq"}
            "max" compares both spectra at a largest magnitude of 400; "lsq"
            solves the simulation's amplitude by least squares as well.
        mask : sequence of (lo, hi), optional
            Field ranges (gauss) left out of the error and of the solve, e.g.
            ``[(3445, 3455)]``; one pair ``(lo, hi)`` alone is one range.
        bounds : dict, optional
            ``{parameter: (lo, hi)}`` in the parameter's units (gauss, g as g); None
            (or an infinity) for an open side.  A parameter is named as the
            results file names it (``"1.lw_pp"``, ``"1.n1.A_z"``: species and
            nucleus from 1), by its :attr:`Parameter.path` (``"species[0].lw_pp"``,
            ``"species[0].nuclei[0].A_z"``: from 0) or by its entry of
            :attr:`fitted` (``(0, None, "lw_pp")``).  Only fitted parameters may be
            bounded; no trial point leaves the bounds.
        search : {"grid", "random"}, optional
            A global search for starting points over the bounds (every fitted
            parameter needs both): a regular grid or a Latin hypercube of
            ``starts`` points; the best three are refined by the simplex (by
            Levenberg-Marquardt with ``method="lm"``: the best M + 2 of M
            parameters).
        starts : int, optional
            Points of the search, 1 to 100000; only with ``search``.  By default
            they follow the number of parameters and the bounds (README).
        method : {"simplex", "lm"}
            The minimiser: the downhill simplex, or Levenberg-Marquardt on the
            residual vector, which needs far fewer evaluations near a minimum.

        With any of these options given, the error is the mean squared residual
        over the unmasked points after the baseline and the scale are solved,
        and ``lw_pp`` is kept above 0.001 G; without them the fit is the plain one.

        Returns
        -------
        FitResult

        Raises
        ------
        TypeError
            When an argument is not of its kind (a seed that is not an integer,
            a setting that is not a number, an unknown keyword).
        ValueError
            When no parameter is flagged, a setting or fit option is refused, or
            the measured spectrum does not fit the model's axis.
        StopError
            The program's error stops (e.g. more than 60 flagged parameters).
        """
        if seed is not None:
            seed = _whole_number(seed, "seed", 0, 2147483647)
        max_iterations, restarts, tolerance = (None if v is None else _value(v, name) for v, name in (
            (max_iterations, "max_iterations"), (restarts, "restarts"), (tolerance, "tolerance")))
        if progress is not None and not callable(progress):
            raise TypeError(f"progress must be a function of (evaluations, error), not {type(progress).__name__}")
        extras = _fit_extras(baseline, scale, mask, bounds, search, starts, method)
        source = values = None
        if isinstance(measured, Spectrum):
            source = measured._source
            if source is None:
                _check_axis(measured, self)
                values = measured.intensity
        else:
            values = np.ascontiguousarray(measured, dtype=np.float32)
            if values.ndim != 1:
                raise ValueError("the measured spectrum must be one-dimensional")
        outcome = _core.fit(self._core, source, values, seed, max_iterations, restarts, tolerance, progress, extras)
        return FitResult(outcome)

    def write(self, path):
        """Writes the model as a parameter file (CR LF lines), which reads back to
        this model.  Titles and labels of the file it was read from are kept; the
        file is written beside the target and renamed over it.

        Parameters
        ----------
        path : str or os.PathLike
        """
        self._core.write(os.fspath(path))

    @property
    def parameter_text(self):
        """The parameter file :meth:`write` writes, as text."""
        return self._core.text()

    def report(self):
        """The run report of the settings and species, as the console program
        prints it after loading a parameter file.

        Returns
        -------
        str
        """
        return self._core.report()

    def copy(self):
        """An independent copy of the model (as ``copy.copy`` and
        ``copy.deepcopy`` make it; a pickled model reads back the same).

        Returns
        -------
        Model
        """
        return Model._of(self._core.copy())

    __copy__ = copy

    def __repr__(self):
        c = self._core
        count = int(c.get("species", 0, 0))
        name = self.parameter_file
        return (f"<powderfit.Model{' ' + repr(name) if name else ''}: {c.get('frequency', 0, 0):g} GHz, "
                f"centre {c.get('centre', 0, 0):g} G, sweep {c.get('sweep', 0, 0):g} G, "
                f"{int(c.get('points', 0, 0))} points, harmonic {int(c.get('harmonic', 0, 0))}, "
                f"{count} species, {len(c.fitted())} flagged for the fit>")


def _setting_property(name, whole, doc):
    def get(self):
        v = self._core.get(name, 0, 0)
        return int(v) if whole else v

    def set(self, v):
        self._core.set(name, _value(v, name), 0, 0)

    return property(get, set, doc=doc)


for _n, (_whole, _doc) in _RUN_SETTINGS.items():
    setattr(Model, _n, _setting_property(_n, _whole, _doc))


def read_parameters(path):
    """Reads a parameter file.

    Parameters
    ----------
    path : str or os.PathLike

    Returns
    -------
    Model

    Raises
    ------
    OSError
        When the file cannot be opened ("*ERR* cannot open file ...").
    ValueError
        When a value is malformed ("*ERR* FILE, line N: ...").
    """
    return Model._of(_core.Core.read(os.fspath(path)))


# ---- spectra -----------------------------------------------------------------------------


def _readonly(a):
    a.flags.writeable = False
    return a


def _check_axis(spectrum, model):
    axis = model.field
    if len(spectrum.field) != len(axis):
        raise ValueError(f"the measured spectrum has {len(spectrum.field)} points, the model {len(axis)}: "
                         "load it with load_spectrum(path, grid=model)")
    quarter = abs(model.sweep / model.points) * 0.25
    if np.any(np.abs(np.sort(spectrum.field.astype(np.float64)) - np.sort(axis.astype(np.float64))) > quarter):
        raise ValueError("the measured spectrum lies on another field axis than the model's: "
                         "load it with load_spectrum(path, grid=model)")


class Spectrum:
    """A spectrum: ``field`` (gauss) and ``intensity``, read-only ``float32``
    arrays of equal length.

    Intensities are scaled to a largest magnitude of 400, as the program
    compares spectra.  In Jupyter a spectrum shows itself as a plot.

    Parameters
    ----------
    field, intensity : array_like
        Values of the points; intensities are taken as given.
    format : str, optional
        What the values are (a file's format, "simulation").

    Attributes
    ----------
    format : str
        "simulation", or the format of the file it was read from.
    path : str or None
        The file it was read from.
    frequency : float or None
        The microwave frequency (GHz) the file gives.
    """

    __slots__ = ("field", "intensity", "format", "path", "frequency", "_source")

    def __getstate__(self):
        return {name: getattr(self, name) for name in self.__slots__}

    def __setstate__(self, state):
        for name, v in state.items():
            object.__setattr__(self, name, v)
        _readonly(self.field)  # NumPy reads arrays back writeable
        _readonly(self.intensity)

    def __init__(self, field, intensity, format="values"):
        field = _readonly(np.array(field, dtype=np.float32, copy=True))
        intensity = _readonly(np.array(intensity, dtype=np.float32, copy=True))
        if field.ndim != 1 or field.shape != intensity.shape:
            raise ValueError("field and intensity must be one-dimensional arrays of equal length")
        self.field, self.intensity, self.format = field, intensity, format
        self.path = self.frequency = self._source = None

    @classmethod
    def _made(cls, field, intensity, format, path, frequency, source):
        s = cls.__new__(cls)
        s.field, s.intensity, s.format, s.path, s.frequency, s._source = (
            field, intensity, format, path, frequency, source)
        return s

    def __len__(self):
        return len(self.field)

    def __repr__(self):
        where = f" from {self.path!r}" if self.path else ""
        if len(self.field) == 0:
            return f"<powderfit.Spectrum ({self.format}){where}: no points>"
        return (f"<powderfit.Spectrum ({self.format}){where}: {len(self.field)} points, "
                f"{self.field[0]:.3f} .. {self.field[-1]:.3f} G>")

    def _repr_svg_(self):
        title = self.path if self.path else self.format
        return _core.plot_svg(self.field, self.intensity, None, title)


def load_spectrum(path, grid=None, x_column=1, y_column=2):
    """Reads a measured spectrum.

    Reads the console program's two layouts (HP-PC ASCII and two-column ASCII)
    and the importer's formats: BES3T (``.DSC``/``.DTA``), ESP (``.par``/``.spc``)
    and text columns.

    Parameters
    ----------
    path : str or os.PathLike
    grid : Model, optional
        Bring the spectrum onto this model's field axis.  A file of the console
        program's layouts that is already on that axis (an HP-PC file of the
        model's point count, or two columns whose every field lies within a
        quarter of a step of the model's point) is loaded exactly as the console
        program loads it, point for point; any other file is resampled onto the
        axis by linear interpolation, and must cover it.  Without a grid the
        file's own points are returned (field rising).
    x_column, y_column : int
        Columns of the field and the intensity in a text file (from 1).

    Returns
    -------
    Spectrum
        Intensities scaled to a largest magnitude of 400.

    Raises
    ------
    OSError
        When the file cannot be opened.
    ValueError
        When it is malformed, or does not cover the grid.
    StopError
        The console loader's stops ("No experimental data !", "Error in exp file !").

    Warns
    -----
    FrequencyWarning
        When the file's microwave frequency differs from the grid model's by more
        than 0.1 %.
    """
    path = os.fspath(path)
    x_column = _whole_number(x_column, "x_column", 1, 2147483647)
    y_column = _whole_number(y_column, "y_column", 1, 2147483647)
    if grid is None:
        d = _core.read_spectrum(path, x_column, y_column)
        source = None
    elif isinstance(grid, Model):
        d = _core.load_onto(grid._core, path, x_column, y_column)
        source = d["source"]
    else:
        raise TypeError(f"grid must be a powderfit.Model, not {type(grid).__name__}")
    for w in d["warnings"]:
        _warnings.warn(w, FrequencyWarning, stacklevel=2)
    return Spectrum._made(d["field"], d["intensity"], d["format"], path, d["frequency"], source)


# ---- fit results ---------------------------------------------------------------------


class Parameter:
    """A fitted parameter.

    Attributes
    ----------
    name : str
        Parameter name (``lw_pp``, ``g_x``, ``A_z``, ...).
    species : int
        Species index (from 0).
    nucleus : int or None
        Nucleus index (from 0), None for a species parameter.
    start, value : float
        Value before and after the fit.
    stderr : float or None
        Standard deviation; None when the data do not determine it or it was
        not estimated.
    ci95 : tuple of float or None
        95 % interval (value -+ 1.96 stderr); None with ``stderr``.
    """

    __slots__ = ("name", "species", "nucleus", "start", "value", "stderr", "ci95")

    def __init__(self, name, species, nucleus, start, value, stderr, ci95):
        self.name, self.species, self.nucleus = name, species, nucleus
        self.start, self.value, self.stderr, self.ci95 = start, value, stderr, ci95

    @property
    def path(self):
        """Where the parameter lives, e.g. ``species[0].nuclei[0].A_z``."""
        nucleus = f".nuclei[{self.nucleus}]" if self.nucleus is not None else ""
        return f"species[{self.species}]{nucleus}.{self.name}"

    def __repr__(self):
        return f"<Parameter {self.path}: {self.start:.7g} -> {self.value:.7g}{_sigma_text(self.stderr)}>"


#: A linear term of a fit with options: ``name`` ("scale", "baseline.c0", ...),
#: ``value``, ``stderr`` (None when not estimated or undetermined) and ``ci95``
#: (value -+ 1.96 stderr; None with ``stderr``).
LinearTerm = _collections.namedtuple("LinearTerm", "name value stderr ci95")


class Baseline:
    """The fitted baseline c0 + c1 t + c2 t^2 + c3 t^3, t = (B - centre) / half_sweep,
    on the measured spectrum's 400 scale.

    Attributes
    ----------
    coefficients : tuple of float
        c0, c1, ... (as many as the order asks for).
    centre, half_sweep : float
        Field centre and half the sweep (gauss) of the field variable t.
    """

    __slots__ = ("coefficients", "centre", "half_sweep")

    def __init__(self, coefficients, centre, half_sweep):
        self.coefficients, self.centre, self.half_sweep = tuple(coefficients), centre, half_sweep

    @property
    def order(self):
        """The polynomial order (0 to 3)."""
        return len(self.coefficients) - 1

    def __call__(self, field):
        """The baseline at these fields (gauss), a ``float64`` array."""
        t = (np.asarray(field, dtype=np.float64) - self.centre) / self.half_sweep
        return np.polynomial.polynomial.polyval(t, self.coefficients)

    def __repr__(self):
        terms = ", ".join(f"c{k}={c:.6g}" for k, c in enumerate(self.coefficients))
        return f"Baseline({terms}; t = (B - {self.centre:g}) / {self.half_sweep:g})"


class FitResult:
    """What a fit found.

    Attributes
    ----------
    model : Model
        The fitted model (the best parameters).
    error : float
        Final spectral error of the fitted model (mean squared difference on the
        400 scale; with fit options the mean squared residual over the unmasked
        points after the baseline and scale are solved), as the console program
        prints it.
    evaluations : int
        Simulations the fit ran.
    restarts : list of (int, float)
        The printout's restart table: evaluation count and error at the start of
        each restart, and a last row with the final count and error.
    parameters : list of Parameter
        The fitted parameters in the fit's order.
    correlation : numpy.ndarray or None
        Correlation matrix of the parameters, followed by the linear terms of
        a fit with options where they are estimated (NaN where undetermined);
        None when uncertainties were not estimated.
    noise, reduced_chi2 : float or None
        Noise of the measured spectrum and reduced chi-square; None when not
        estimated.
    warnings : list of str
        The fit's warnings.
    seed : int
        Seed of the random restarts.
    cancelled : bool
        True when the progress function stopped the fit; the model holds the
        best point seen.
    simulation, measured : Spectrum
        The fitted model's spectrum and the measured one.
    options : dict or None
        The fit options used (``baseline``, ``scale``, ``mask``, ``bounds`` keyed
        "1.lw_pp", ``search``, ``starts``, ``method``); None for a plain fit.
    run : dict or None
        What ran in a fit with options: ``method``, ``search``, ``starts``
        (points evaluated), ``refined`` and ``in_best_basin`` (refined points
        that ended within 1 % of the best error); None for a plain fit.
    scale : float
        The least-squares amplitude of the simulation (scale "lsq"); 1 otherwise.
    baseline : Baseline or None
        The fitted baseline; None without one.
    linear : list of LinearTerm
        The terms solved by least squares rather than searched: "scale" (scale
        "lsq") and the baseline coefficients "baseline.c0", ...; empty for a
        plain fit.
    """

    def __init__(self, outcome):
        self._json = outcome.json
        self.model = Model._of(outcome.model.copy())
        self.error = outcome.error
        self.evaluations = outcome.evaluations
        self.restarts = list(outcome.restarts)
        self.seed = outcome.seed
        self.cancelled = outcome.cancelled
        self.warnings = list(outcome.warnings)
        estimated = outcome.has_uncertainties
        self.noise = outcome.noise if estimated else None
        self.reduced_chi2 = outcome.reduced_chi2 if estimated else None
        self.correlation = outcome.correlation if estimated else None
        self.parameters = [
            Parameter(name, s - 1, n - 1 if n else None, start, value, sigma,
                      (lo, hi) if sigma is not None else None)
            for s, n, name, start, value, sigma, lo, hi in outcome.parameters]
        self.options = outcome.options
        self.run = outcome.run
        self.scale = outcome.scale
        coefficients, centre, half_sweep = outcome.baseline
        self.baseline = Baseline(coefficients, centre, half_sweep) if coefficients else None
        self.linear = [LinearTerm(name, value, sigma, (lo, hi) if sigma is not None else None)
                       for name, value, sigma, lo, hi in outcome.linear]
        field = outcome.field
        self.simulation = Spectrum._made(field, outcome.simulated, "simulation", None, None, None)
        self.measured = Spectrum._made(field, outcome.measured, "measured", None, None, None)

    def to_json(self):
        """The results document, the same as the console program's ``--results`` file.

        Returns
        -------
        str
            JSON text (format "powderfit-results"), ending with a line break.
        """
        return self._json

    def __setstate__(self, state):
        self.__dict__.update(state)
        if self.correlation is not None:
            _readonly(self.correlation)  # NumPy reads arrays back writeable

    def __repr__(self):
        lines = [f"<powderfit.FitResult: error {self.error:.6g} after {self.evaluations} evaluations"
                 f"{' (cancelled)' if self.cancelled else ''}, seed {self.seed}"]
        for p in self.parameters:
            lines.append(f"  {p.path:<28} {p.start:>12.7g} -> {p.value:.7g}{_sigma_text(p.stderr)}")
        for t in self.linear:
            lines.append(f"  {t.name:<28} {'':>12}    {t.value:.7g}{_sigma_text(t.stderr)}")
        return "\n".join(lines) + ">"

    def _repr_svg_(self):
        # As the simulation file holds it: the measured spectrum without its
        # fitted baseline, on the simulation's scale.
        measured = self.measured.intensity.astype(np.float64)
        if self.baseline is not None:
            measured = measured - self.baseline(self.measured.field)
        if self.scale != 0:
            measured = measured / self.scale
        return _core.plot_svg(self.simulation.field, self.simulation.intensity, measured.astype(np.float32),
                              f"fit: error {self.error:.6g}")

    def plot(self):
        """A matplotlib Figure of the fit on the measured scale: measured,
        simulation, baseline and the residual below (plotting.py)."""
        from .plotting import plot_fit
        return plot_fit(self)

    def _repr_html_(self):
        from .tables import fit_html
        return fit_html(self)


def _row_seed(name):
    """The seed of a row that names none, as powderfit-batch takes it."""
    return _core.seed_from_name(name)


def _failed_row(row, error, warnings=()):
    return {"name": row["name"], "status": "failed", "seed": row["seed"], "results": None,
            "warnings": list(warnings), "error": str(error) or type(error).__name__}


def _fit_row(row):
    """Fits one row of :func:`fit_many` (in a worker) and returns its outcome as
    plain data; whatever goes wrong in the row fails the row alone."""
    with _warnings.catch_warnings(record=True) as caught:
        _warnings.simplefilter("always")
        try:
            model = read_parameters(row["parfile"])
            measured = load_spectrum(row["measured"], grid=model)
            options = row["options"]
            if isinstance(options, (str, bytes, os.PathLike)):
                options = read_fit_options(options)
            elif options is not None and not isinstance(options, dict):
                raise TypeError("options must be a dict of Model.fit's keywords or a fit options file, "
                                f"not {type(options).__name__}")
            result = model.fit(measured, seed=row["seed"], **(options or {}))
        except Exception as e:  # a misspelt option (TypeError) as much as a missing file
            return _failed_row(row, e, (str(w.message) for w in caught))
    return {"name": row["name"], "status": "ok", "seed": result.seed, "results": _json.loads(result.to_json()),
            "warnings": [str(w.message) for w in caught], "error": None}


def _row_outcome(row, future):
    """The outcome of a row's future; a row the executor could not run fails alone."""
    try:
        return future.result()
    except Exception as e:  # a worker that died, a row the executor could not send
        return _failed_row(row, e)


def fit_many(rows, executor=None, options=None):
    """Fit many spectra at once, each with its own parameter file.

    Every row is fitted as ``powderfit-batch`` fits a manifest row: the parameter
    file's model, the measured spectrum resampled onto its field axis, the fit
    with the row's seed.  A row that fails (a missing file, a bad parameter file,
    a seed or options that :meth:`Model.fit` refuses, a worker that dies) is
    reported with its message and the others go on.

    Parameters
    ----------
    rows : iterable of dict or tuple
        Each row a mapping with ``parfile`` and ``measured`` (paths, relative to
        the current directory) and optionally ``seed``, ``name`` and
        ``options``, or a tuple ``(parfile, measured[, seed[, name[, options]]])``.
        The name defaults to the measured file's base name; the seed to one
        derived from the name (the same as powderfit-batch's), so that a rerun
        repeats every fit.
    options : dict or str or os.PathLike, optional
        Fit options of every row that gives none of its own: the keywords of
        :meth:`Model.fit` (``{"baseline": 1, "mask": [(3445, 3455)]}``) or a fit
        options file (TOML) that :func:`read_fit_options` reads.  Options a row's
        model refuses fail that row.
    executor : concurrent.futures.Executor, optional
        Where the fits run: anything with ``submit`` returning futures, such as a
        ``ThreadPoolExecutor`` (the engine releases the GIL while it works), a
        ``ProcessPoolExecutor`` or a ``dask.distributed`` client.  By default a
        process pool with one process per core, shut down afterwards.

    Returns
    -------
    list of dict
        One per row, in the rows' order: ``name``, ``status`` ("ok" or
        "failed"), ``seed``, ``results`` (the results document as a dict, as the
        console program's ``--results`` file holds it; None when failed),
        ``warnings`` and ``error`` (the message of a failed row).

    Examples
    --------
    >>> out = powderfit.fit_many([("fit.par", "a.DSC", 1), ("fit.par", "b.DSC", 2)])
    >>> [r["results"]["final_error"] for r in out if r["status"] == "ok"]
    """
    prepared = []
    for row in rows:
        if not isinstance(row, dict):
            row = dict(zip(("parfile", "measured", "seed", "name", "options"), row))
        missing = [k for k in ("parfile", "measured") if not row.get(k)]
        if missing:
            raise ValueError(f"a row of fit_many needs {' and '.join(missing)}: {row!r}")
        name = str(row.get("name") or os.path.splitext(os.path.basename(str(row["measured"])))[0])
        seed = row.get("seed")
        seed = _row_seed(name) if seed is None else seed  # a bad one fails its row, as Model.fit refuses it
        opts = row.get("options", options)
        if isinstance(opts, os.PathLike):
            opts = os.fspath(opts)
        prepared.append({"parfile": os.fspath(row["parfile"]), "measured": os.fspath(row["measured"]),
                         "seed": seed, "name": name, "options": opts})
    own = executor is None
    if own:
        executor = _futures.ProcessPoolExecutor()
    try:
        futures = [executor.submit(_fit_row, row) for row in prepared]
        return [_row_outcome(row, f) for row, f in zip(prepared, futures)]
    finally:
        if own:
            executor.shutdown()


class SimulatedSpectrum:
    """One simulated spectrum of a model file: its name, the field of every
    point in gauss and the intensity there, both float64 NumPy arrays.
    `parameter_file_engine` is True when the parameter file's own simulation
    made it (largest magnitude 400); otherwise the intensities are absolute."""

    __slots__ = ("name", "field", "intensity", "parameter_file_engine")

    def __init__(self, name, field, intensity, parameter_file_engine):
        self.name = name
        self.field = field
        self.intensity = intensity
        self.parameter_file_engine = parameter_file_engine

    def __repr__(self):
        return "SimulatedSpectrum(%r, %d points)" % (self.name, len(self.field))


class ModelFile:
    """A model file (TOML: any number of spectra and species) or a parameter
    file, read with `read_model`.  `simulate()` gives one SimulatedSpectrum
    per [[spectrum]], in file order; `write(path)` writes the model file."""

    def __init__(self, core):
        self._core = core

    @property
    def file(self):
        return self._core.file()

    @property
    def spectrum_names(self):
        return tuple(self._core.spectrum_names())

    @property
    def species_names(self):
        return tuple(self._core.species_names())

    def simulate(self):
        return [SimulatedSpectrum(*t) for t in self._core.simulate()]

    def write(self, path):
        self._core.write(os.fspath(path))

    def text(self):
        return self._core.text()

    def fit(self, seed=None):
        """The joint fit of every spectrum with a measured file ([vary],
        [tie], [fit]); `seed` replaces [fit] seed.  Gives a ModelFitResult
        (modelfit.py); the fit runs without the GIL."""
        return ModelFitResult(self._core.fit(seed))

    def __repr__(self):
        return "ModelFile(%r: spectra %s, species %s)" % (self.file, list(self.spectrum_names), list(self.species_names))


def read_model(path):
    """Reads a model file (*.toml) or a parameter file (any other name) into
    a ModelFile.  A bad value raises ValueError naming the file, the line and
    the key; a file that cannot be read raises OSError."""
    return ModelFile(_core.ModelFile.read(os.fspath(path)))
