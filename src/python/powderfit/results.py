"""What a fit of a model found: the records :meth:`Model.fit` gives.

A :class:`FitResult` holds the fitted model, the error and the restart table
the console program prints, each fitted :class:`Parameter` with its
uncertainty, the terms solved by least squares (:class:`LinearTerm`), the
fitted :class:`Baseline` and both spectra, and the results document
(``to_json()``) the console writes with ``--results``, byte for byte.
"""
from __future__ import annotations

import dataclasses
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple

import numpy as np
import numpy.typing as npt

from . import _core
from ._checks import readonly, sigma_text
from ._records import Unpacks
from .spectrum import Spectrum

if TYPE_CHECKING:
    from matplotlib.figure import Figure

    from .model import Model


@dataclasses.dataclass(frozen=True, repr=False)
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

    name: str
    species: int
    nucleus: Optional[int]
    start: float
    value: float
    stderr: Optional[float]
    ci95: Optional[Tuple[float, float]]

    @property
    def path(self) -> str:
        """Where the parameter lives, e.g. ``species[0].nuclei[0].A_z``."""
        nucleus = f".nuclei[{self.nucleus}]" if self.nucleus is not None else ""
        return f"species[{self.species}]{nucleus}.{self.name}"

    def __repr__(self) -> str:
        return f"<Parameter {self.path}: {self.start:.7g} -> {self.value:.7g}{sigma_text(self.stderr)}>"


@dataclasses.dataclass(frozen=True)
class LinearTerm(Unpacks):
    """A linear term of a fit with options: ``name`` ("scale", "baseline.c0", ...),
    ``value``, ``stderr`` (None when not estimated or undetermined) and ``ci95``
    (value -+ 1.96 stderr; None with ``stderr``)."""

    name: str
    value: float
    stderr: Optional[float]
    ci95: Optional[Tuple[float, float]]


@dataclasses.dataclass(frozen=True, repr=False)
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

    coefficients: Tuple[float, ...]
    centre: float
    half_sweep: float

    def __post_init__(self) -> None:
        object.__setattr__(self, "coefficients", tuple(self.coefficients))

    @property
    def order(self) -> int:
        """The polynomial order (0 to 3)."""
        return len(self.coefficients) - 1

    def __call__(self, field: npt.ArrayLike) -> npt.NDArray[np.float64]:
        """The baseline at these fields (gauss), a ``float64`` array."""
        t = (np.asarray(field, dtype=np.float64) - self.centre) / self.half_sweep
        out: npt.NDArray[np.float64] = np.polynomial.polynomial.polyval(  # type: ignore[no-untyped-call]
            t, self.coefficients)
        return out

    def __repr__(self) -> str:
        terms = ", ".join(f"c{k}={c:.6g}" for k, c in enumerate(self.coefficients))
        return f"Baseline({terms}; t = (B - {self.centre:g}) / {self.half_sweep:g})"


@dataclasses.dataclass(frozen=True, repr=False, eq=False)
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

    Two results are equal only when they are the same object (they hold
    arrays and models).
    """

    model: Model
    error: float
    evaluations: int
    restarts: List[Tuple[int, float]]
    seed: int
    cancelled: bool
    warnings: List[str]
    noise: Optional[float]
    reduced_chi2: Optional[float]
    correlation: Optional[npt.NDArray[np.float64]]
    parameters: List[Parameter]
    options: Optional[Dict[str, Any]]
    run: Optional[Dict[str, Any]]
    scale: float
    baseline: Optional[Baseline]
    linear: List[LinearTerm]
    simulation: Spectrum
    measured: Spectrum
    _json: str

    @classmethod
    def _of(cls, outcome: Any, model: Model) -> FitResult:
        """The result of the compiled fit's outcome; model is its fitted model."""
        estimated = outcome.has_uncertainties
        coefficients, centre, half_sweep = outcome.baseline
        field = outcome.field
        return cls(
            model=model,
            error=outcome.error,
            evaluations=outcome.evaluations,
            restarts=list(outcome.restarts),
            seed=outcome.seed,
            cancelled=outcome.cancelled,
            warnings=list(outcome.warnings),
            noise=outcome.noise if estimated else None,
            reduced_chi2=outcome.reduced_chi2 if estimated else None,
            correlation=outcome.correlation if estimated else None,
            parameters=[Parameter(name, s - 1, n - 1 if n else None, start, value, sigma,
                                  (lo, hi) if sigma is not None else None)
                        for s, n, name, start, value, sigma, lo, hi in outcome.parameters],
            options=outcome.options,
            run=outcome.run,
            scale=outcome.scale,
            baseline=Baseline(coefficients, centre, half_sweep) if coefficients else None,
            linear=[LinearTerm(name, value, sigma, (lo, hi) if sigma is not None else None)
                    for name, value, sigma, lo, hi in outcome.linear],
            simulation=Spectrum._made(field, outcome.simulated, "simulation", None, None, None),
            measured=Spectrum._made(field, outcome.measured, "measured", None, None, None),
            _json=outcome.json,
        )

    def to_json(self) -> str:
        """The results document, the same as the console program's ``--results`` file.

        Returns
        -------
        str
            JSON text (format "powderfit-results"), ending with a line break.
        """
        return self._json

    def __setstate__(self, state: Dict[str, Any]) -> None:
        self.__dict__.update(state)
        if self.correlation is not None:
            readonly(self.correlation)  # NumPy reads arrays back writeable

    def __repr__(self) -> str:
        lines = [f"<powderfit.FitResult: error {self.error:.6g} after {self.evaluations} evaluations"
                 f"{' (cancelled)' if self.cancelled else ''}, seed {self.seed}"]
        for p in self.parameters:
            lines.append(f"  {p.path:<28} {p.start:>12.7g} -> {p.value:.7g}{sigma_text(p.stderr)}")
        for t in self.linear:
            lines.append(f"  {t.name:<28} {'':>12}    {t.value:.7g}{sigma_text(t.stderr)}")
        return "\n".join(lines) + ">"

    def _repr_svg_(self) -> str:
        # As the simulation file holds it: the measured spectrum without its
        # fitted baseline, on the simulation's scale.
        measured = self.measured.intensity.astype(np.float64)
        if self.baseline is not None:
            measured = measured - self.baseline(self.measured.field)
        if self.scale != 0:
            measured = measured / self.scale
        return _core.plot_svg(self.simulation.field, self.simulation.intensity, measured.astype(np.float32),
                              f"fit: error {self.error:.6g}")

    def plot(self) -> Figure:
        """A matplotlib Figure of the fit on the measured scale: measured,
        simulation, baseline and the residual below (plotting.py)."""
        from .plotting import plot_fit
        return plot_fit(self)

    def _repr_html_(self) -> str:
        from .tables import fit_html
        return fit_html(self)
