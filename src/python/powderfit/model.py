"""The model of a run, as a parameter file holds it, and views of its parts.

A :class:`Model` owns the library's model; :class:`Species`, :class:`Nucleus`
and :class:`FitFlags` are views of it (changing one changes the model), so
they keep nothing but the model and their position.  Every value is read and
written through the library, which checks an assignment with the parameter
file reader's rules and leaves the model as it was when it refuses one.
"""
from __future__ import annotations

import os
from typing import (TYPE_CHECKING, Any, Callable, Dict, Generic, List, Optional, Sequence, SupportsFloat, Tuple,
                    TypeVar, Union, overload)

import numpy as np
import numpy.typing as npt

from . import _core
from ._core import Core as _Core
from ._checks import check_names, checked_index, value, whole_number
from .options import BoundsKey, fit_extras
from .results import FitResult
from .spectrum import Spectrum, check_axis

#: Names of the fittable parameters of a species, in the parameter table's order.
SPECIES_PARAMETERS: Tuple[str, ...] = tuple(_core.species_parameters)
#: Names of the fittable parameters of a nucleus.
NUCLEUS_PARAMETERS: Tuple[str, ...] = tuple(_core.nucleus_parameters)

_T = TypeVar("_T", float, int)


class _Value(Generic[_T]):
    """A value of the model as an attribute of a view (a run setting, a species
    or nucleus parameter): read from and written to the library, checked there.

    The view holds ``_core`` and its position ``_s``, ``_n`` (species and
    nucleus from 1; 0 for none)."""

    def __init__(self, convert: Callable[[float], _T], doc: str) -> None:
        self._convert: Callable[[float], _T] = convert
        self.__doc__ = doc
        self.name = ""

    def __set_name__(self, owner: type, name: str) -> None:
        self.name = name

    @overload
    def __get__(self, view: None, owner: type) -> _Value[_T]: ...

    @overload
    def __get__(self, view: object, owner: type) -> _T: ...

    def __get__(self, view: object, owner: type) -> Union[_Value[_T], _T]:
        if view is None:
            return self
        v: Any = view
        return self._convert(v._core.get(self.name, v._s, v._n))

    def __set__(self, view: object, v: SupportsFloat) -> None:
        w: Any = view
        w._core.set(self.name, value(v, self.name), w._s, w._n)


class _FileName:
    """A file the model names (its measured spectrum, simulation, printout)."""

    def __init__(self, which: str, doc: str) -> None:
        self._which = which
        self.__doc__ = doc

    @overload
    def __get__(self, model: None, owner: type) -> _FileName: ...

    @overload
    def __get__(self, model: Model, owner: type) -> str: ...

    def __get__(self, model: Optional[Model], owner: type) -> Union[_FileName, str]:
        return self if model is None else model._core.file(self._which)

    def __set__(self, model: Model, name: Union[str, os.PathLike[str]]) -> None:
        model._core.set_file(self._which, os.fspath(name))


def _number(doc: str) -> _Value[float]:
    return _Value(float, doc)


def _whole(doc: str) -> _Value[int]:
    return _Value(int, doc)


class FitFlags:
    """Fit flags of a species or a nucleus: ``True`` for a parameter the fit varies.

    Read and set them as attributes named like the parameters, e.g.
    ``model.species[0].fit.lw_pp = True``.
    """

    __slots__ = ("_core", "_s", "_n", "_names")

    _core: _Core
    _s: int
    _n: int
    _names: Tuple[str, ...]

    def __init__(self, core: _Core, species: int, nucleus: int, names: Tuple[str, ...]) -> None:
        object.__setattr__(self, "_core", core)
        object.__setattr__(self, "_s", species)
        object.__setattr__(self, "_n", nucleus)
        object.__setattr__(self, "_names", names)

    if not TYPE_CHECKING:  # type checkers see the flags each kind declares, and catch a misspelt one

        def __getattr__(self, name):
            if name not in self._names:
                raise AttributeError(f"'{name}' has no fit flag; the names are {', '.join(self._names)}")
            return self._core.fit_flag(name, self._s, self._n)

        def __setattr__(self, name, flag):
            if name not in self._names:
                raise AttributeError(f"'{name}' has no fit flag; the names are {', '.join(self._names)}")
            self._core.set_fit_flag(name, self._s, self._n, bool(flag))

    def __dir__(self) -> List[str]:
        return list(self._names)

    def __reduce__(self) -> Tuple[Any, ...]:
        return type(self), (self._core, self._s, self._n, self._names)

    def _on(self) -> List[str]:
        return [n for n in self._names if self._core.fit_flag(n, self._s, self._n)]

    def __repr__(self) -> str:
        return f"FitFlags({', '.join(n + '=True' for n in self._on())})"


class SpeciesFitFlags(FitFlags):
    """The fit flags of a species' parameters (see :class:`FitFlags`)."""

    # Served by FitFlags.__getattr__; declared for editors and type checkers
    # (without slots of its own, so that checkers let them be set).
    intensity: bool
    lw_pp: bool
    lw_perp: bool
    g_x: bool
    g_y: bool
    g_z: bool


class NucleusFitFlags(FitFlags):
    """The fit flags of a nucleus' couplings (see :class:`FitFlags`)."""

    A_x: bool
    A_y: bool
    A_z: bool
    Q: bool


def _flag_text(flags: FitFlags) -> str:
    on = flags._on()
    return f", fit: {' '.join(on)}" if on else ""


class Nucleus:
    """A hyperfine-coupled nucleus of a species: ``spin``, ``A_x``, ``A_y``, ``A_z``
    and ``Q`` (couplings in gauss), and their fit flags in ``fit``.

    A view of the model: changing an attribute changes the model.
    """

    __slots__ = ("_core", "_s", "_n")

    spin = _number("Nuclear spin, a whole or half-whole number from 0 to 9.5.")
    A_x = _number("A_x in gauss.")
    A_y = _number("A_y in gauss.")
    A_z = _number("A_z in gauss.")
    Q = _number("Q in gauss.")

    def __init__(self, core: _Core, species: int, nucleus: int) -> None:
        self._core, self._s, self._n = core, species, nucleus

    @property
    def index(self) -> int:
        """Position of the nucleus in its species' list (from 0)."""
        return self._n - 1

    @property
    def fit(self) -> NucleusFitFlags:
        """The fit flags of A_x, A_y, A_z and Q (a :class:`FitFlags`)."""
        return NucleusFitFlags(self._core, self._s, self._n, NUCLEUS_PARAMETERS)

    def __repr__(self) -> str:
        values = ", ".join(f"{n}={self._core.get(n, self._s, self._n):g}" for n in NUCLEUS_PARAMETERS)
        return f"Nucleus(spin={self.spin:g}, {values}{_flag_text(self.fit)})"


#: The whole-number settings of a species.
_SPECIES_SETTINGS = ("theta_code", "phi_points", "line_shape")


class Species:
    """A radical species of a model: intensity, linewidths (``lw_pp``, ``lw_perp``,
    gauss), g values (``g_x``, ``g_y``, ``g_z``), grid settings, line shape,
    nuclei, and the fit flags of its parameters in ``fit``.

    A view of the model: changing an attribute changes the model.
    """

    __slots__ = ("_core", "_s", "_n")

    intensity = _number("Relative intensity.")
    lw_pp = _number("Peak-to-peak linewidth in gauss.")
    lw_perp = _number("Perpendicular linewidth in gauss.")
    g_x = _number("g_x (the g value).")
    g_y = _number("g_y (the g value).")
    g_z = _number("g_z (the g value).")
    theta_code = _whole("Theta grid code, 0 to 4.")
    phi_points = _whole("Points of the azimuth grid of a rhombic species, 0 to 20.")
    line_shape = _whole("1 for Lorentzian lines, 0 for Gaussian.")

    def __init__(self, core: _Core, species: int) -> None:
        self._core, self._s, self._n = core, species, 0

    @property
    def index(self) -> int:
        """Position of the species in the model's list (from 0)."""
        return self._s - 1

    @property
    def fit(self) -> SpeciesFitFlags:
        """The fit flags of the species parameters (a :class:`FitFlags`)."""
        return SpeciesFitFlags(self._core, self._s, 0, SPECIES_PARAMETERS)

    @property
    def nuclei(self) -> List[Nucleus]:
        """The nuclei of the species, a list of :class:`Nucleus` views."""
        return [Nucleus(self._core, self._s, n) for n in range(1, int(self._core.get("nuclei", self._s, 0)) + 1)]

    def add_nucleus(self, **values: SupportsFloat) -> Nucleus:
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
        check_names(values, ("spin",) + NUCLEUS_PARAMETERS, "a nucleus")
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

    def remove_nucleus(self, index: int = -1) -> None:
        """Removes a nucleus; the ones after it move up.

        Parameters
        ----------
        index : int
            Position of the nucleus (from 0; negative counts from the end).
        """
        count = int(self._core.get("nuclei", self._s, 0))
        self._core.remove_nucleus(self._s, checked_index(index, count, "nucleus") + 1)

    def __repr__(self) -> str:
        c, s = self._core, self._s
        values = ", ".join(f"{n}={c.get(n, s, 0):g}" for n in SPECIES_PARAMETERS)
        settings = ", ".join(f"{n}={int(c.get(n, s, 0))}" for n in _SPECIES_SETTINGS)
        count = int(c.get("nuclei", s, 0))
        return (f"Species({values}, {settings}, {count} {'nucleus' if count == 1 else 'nuclei'}"
                f"{_flag_text(self.fit)})")


#: The run settings a Model takes as keywords, in the parameter file's order.
_RUN_SETTINGS = ("frequency", "centre", "sweep", "points", "harmonic", "load", "optimize", "max_iterations",
                 "restarts", "tolerance")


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

    # The run settings sit at no species and no nucleus.
    _s = 0
    _n = 0

    frequency = _number("Microwave frequency in GHz.")
    centre = _number("Field centre of the sweep in gauss.")
    sweep = _number("Sweep width in gauss (negative for a falling field).")
    points = _whole("Number of field points, 128 to 512.")
    harmonic = _whole("1 for the first derivative, 2 for the second.")
    load = _whole("Load flag of the parameter file (0 or 1).")
    optimize = _whole("Optimise flag of the parameter file (0 or 1).")
    max_iterations = _whole("Simplex iterations per restart, 21 to 998.")
    restarts = _whole("Random restarts of the simplex, 0 to 9.")
    tolerance = _number("Fractional tolerance that ends a simplex run.")

    def __init__(self, **settings: SupportsFloat) -> None:
        self._core = _core.Core()
        check_names(settings, _RUN_SETTINGS, "the run settings")
        for name, v in settings.items():
            setattr(self, name, v)

    @classmethod
    def _of(cls, core: _Core) -> Model:
        m = cls.__new__(cls)
        m._core = core
        return m

    # species
    @property
    def species(self) -> List[Species]:
        """The species, a list of :class:`Species` views (at most 7)."""
        return [Species(self._core, s) for s in range(1, int(self._core.get("species", 0, 0)) + 1)]

    def add_species(self, **values: SupportsFloat) -> Species:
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
        check_names(values, SPECIES_PARAMETERS + _SPECIES_SETTINGS, "a species")
        count = int(self._core.get("species", 0, 0))
        self._core.set("species", count + 1, 0, 0)
        species = Species(self._core, count + 1)
        try:
            defaults: Dict[str, SupportsFloat] = {"intensity": 1, "g_y": 0}
            for name, v in {**defaults, **values}.items():
                setattr(species, name, v)
        except Exception:
            self._core.set("species", count, 0, 0)
            raise
        return species

    def remove_species(self, index: int = -1) -> None:
        """Removes a species; the ones after it move up.

        Parameters
        ----------
        index : int
            Position of the species (from 0; negative counts from the end).
        """
        count = int(self._core.get("species", 0, 0))
        self._core.remove_species(checked_index(index, count, "species") + 1)

    @property
    def fitted(self) -> List[Tuple[int, Optional[int], str]]:
        """The parameters flagged for the fit, in the fit's order: a list of
        ``(species, nucleus, name)`` with indices from 0 (``nucleus`` None for a
        species parameter)."""
        return [(s - 1, n - 1 if n else None, name) for s, n, name in self._core.fitted()]

    # files
    @property
    def parameter_file(self) -> str:
        """The parameter file the model was read from ("" when built here)."""
        return self._core.file("parameter")

    experiment_file = _FileName("experiment", "The measured spectrum file named by the model.")
    simulation_file = _FileName("simulation", "The simulation file named by the model.")
    printout_file = _FileName("printout", "The printout file named by the model.")

    @property
    def field(self) -> npt.NDArray[np.float32]:
        """The field of every point in gauss (``float32``), as :meth:`simulate` gives it."""
        axis: npt.NDArray[np.float32] = self._core.field_axis()
        return axis

    # work
    def simulate(self) -> Spectrum:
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

    def fit(self, measured: Union[Spectrum, npt.ArrayLike], seed: Optional[int] = None,
            max_iterations: Optional[int] = None, restarts: Optional[int] = None, tolerance: Optional[float] = None,
            progress: Optional[Callable[[int, float], object]] = None, *,
            baseline: Optional[int] = None, scale: str = "max",
            mask: Optional[Union[Sequence[Tuple[float, float]], Tuple[float, float]]] = None,
            bounds: Optional[Dict[BoundsKey, Tuple[Optional[float], Optional[float]]]] = None,
            search: Optional[str] = None, starts: Optional[int] = None, method: str = "simplex") -> FitResult:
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
            seed = whole_number(seed, "seed", 0, 2147483647)
        iterations_, restarts_, tolerance_ = (None if v is None else value(v, name) for v, name in (
            (max_iterations, "max_iterations"), (restarts, "restarts"), (tolerance, "tolerance")))
        if progress is not None and not callable(progress):
            raise TypeError(f"progress must be a function of (evaluations, error), not {type(progress).__name__}")
        extras = fit_extras(baseline, scale, mask, bounds, search, starts, method)
        source: Any = None
        values: Optional[npt.NDArray[np.float32]] = None
        if isinstance(measured, Spectrum):
            source = measured._source
            if source is None:
                check_axis(measured, self)
                values = measured.intensity
        else:
            values = np.ascontiguousarray(measured, dtype=np.float32)
            if values.ndim != 1:
                raise ValueError("the measured spectrum must be one-dimensional")
        outcome = _core.fit(self._core, source, values, seed, iterations_, restarts_, tolerance_, progress, extras)
        return FitResult._of(outcome, Model._of(outcome.model.copy()))

    def write(self, path: Union[str, os.PathLike[str]]) -> None:
        """Writes the model as a parameter file (CR LF lines), which reads back to
        this model.  Titles and labels of the file it was read from are kept; the
        file is written beside the target and renamed over it.

        Parameters
        ----------
        path : str or os.PathLike
        """
        self._core.write(os.fspath(path))

    @property
    def parameter_text(self) -> str:
        """The parameter file :meth:`write` writes, as text."""
        return self._core.text()

    def report(self) -> str:
        """The run report of the settings and species, as the console program
        prints it after loading a parameter file.

        Returns
        -------
        str
        """
        return self._core.report()

    def copy(self) -> Model:
        """An independent copy of the model (as ``copy.copy`` and
        ``copy.deepcopy`` make it; a pickled model reads back the same).

        Returns
        -------
        Model
        """
        return Model._of(self._core.copy())

    __copy__ = copy

    def __repr__(self) -> str:
        c = self._core
        count = int(c.get("species", 0, 0))
        name = self.parameter_file
        return (f"<powderfit.Model{' ' + repr(name) if name else ''}: {c.get('frequency', 0, 0):g} GHz, "
                f"centre {c.get('centre', 0, 0):g} G, sweep {c.get('sweep', 0, 0):g} G, "
                f"{int(c.get('points', 0, 0))} points, harmonic {int(c.get('harmonic', 0, 0))}, "
                f"{count} species, {len(c.fitted())} flagged for the fit>")


def read_parameters(path: Union[str, os.PathLike[str]]) -> Model:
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
