"""The joint fit of a model file from Python: `read_model(path).fit(seed=...)`.

Every spectrum with a measured file takes part in one objective; the result
holds the fitted parameters (path, start, value, stderr, ci95), the tied ones
(path, expression, value, stderr), each spectrum's linear terms, the
correlation matrix, the warnings and every spectrum at the fitted values.
`to_json()` gives the results document the console program writes with
--results, byte for byte.
"""
from __future__ import annotations

import dataclasses
import json
from typing import TYPE_CHECKING, List, Optional, Tuple

import numpy as np
import numpy.typing as npt

from . import _core
from ._records import Unpacks

if TYPE_CHECKING:
    from matplotlib.figure import Figure


@dataclasses.dataclass(frozen=True)
class FitParameter(Unpacks):
    """A parameter the fit varied: its path ("Cu.g_par"), start and fitted
    value, standard deviation and 95 % interval (None when undetermined)."""

    path: str
    start: float
    value: float
    stderr: Optional[float]
    ci95: Optional[Tuple[float, float]]


@dataclasses.dataclass(frozen=True)
class TiedParameter(Unpacks):
    """A parameter tied to others by an expression, at the fitted values."""

    path: str
    expression: str
    value: float
    stderr: Optional[float]


@dataclasses.dataclass(frozen=True)
class LinearParameter(Unpacks):
    """A term of a spectrum solved by least squares (scale, baseline)."""

    spectrum: str
    name: str
    value: float
    stderr: Optional[float]


@dataclasses.dataclass(frozen=True, repr=False, eq=False)
class FitSpectrum:
    """One [[spectrum]] at the fitted values: `simulated` on the measured
    scale (scale, baseline and background applied), `measured` (None without
    a measured file), `residual` = measured - simulated, `masked`, `baseline`
    (the fitted baseline at each field; None without a measured file), and
    the points, final error, noise and reduced chi2 of the fit."""

    name: str
    field: npt.NDArray[np.float64]
    simulated: npt.NDArray[np.float64]
    measured: Optional[npt.NDArray[np.float64]]
    masked: npt.NDArray[np.bool_]
    baseline: Optional[npt.NDArray[np.float64]]
    points: int
    final_error: Optional[float]
    noise: Optional[float]
    reduced_chi2: Optional[float]

    @property
    def residual(self) -> Optional[npt.NDArray[np.float64]]:
        """measured - simulated; None without a measured file."""
        return None if self.measured is None else self.measured - self.simulated

    def __repr__(self) -> str:
        return "FitSpectrum(%r, %d points, reduced chi2 %s)" % (self.name, self.points, self.reduced_chi2)


@dataclasses.dataclass(frozen=True, repr=False, eq=False)
class ModelFitResult:
    """What `ModelFile.fit` gives; `error` is the objective's mean squared
    weighted residual (1 for a fit down to the noise)."""

    seed: int
    evaluations: int
    method: str
    error: float
    parameters: List[FitParameter]
    tied: List[TiedParameter]
    linear: List[LinearParameter]
    correlation: List[List[Optional[float]]]
    warnings: List[str]
    spectra: List[FitSpectrum]
    fitted_model: str  # the model file's text with the fitted values
    _json: str

    @classmethod
    def _of(cls, core_result: Tuple[str, List[_core.FitSpectrumTuple], str]) -> ModelFitResult:
        """The result of the compiled fit's (document, spectra, fitted model text)."""
        text, spectra, fitted_model = core_result
        doc = json.loads(text)
        fit = doc["fit"]
        return cls(
            seed=fit["seed"],
            evaluations=fit["evaluations"],
            method=fit["method"],
            error=fit["error"],
            parameters=[FitParameter(p["path"], p["start"], p["value"], p["stderr"],
                                     None if p["ci95"] is None else (p["ci95"][0], p["ci95"][1])) for p in fit["parameters"]],
            tied=[TiedParameter(t["path"], t["expression"], t["value"], t["stderr"]) for t in fit["tied"]],
            linear=[LinearParameter(l["spectrum"], l["name"], l["value"], l["stderr"]) for l in fit["linear"]],
            correlation=fit["correlation"],
            warnings=list(fit["warnings"]),
            spectra=[FitSpectrum(name, field, simulated, measured, masked, baseline, summary["points"],
                                 summary["final_error"], summary["noise"], summary["reduced_chi2"])
                     for (name, field, simulated, measured, masked, baseline), summary in zip(spectra, doc["spectra"])],
            fitted_model=fitted_model,
            _json=text,
        )

    def __getitem__(self, path: str) -> float:
        """The value of a fitted or tied parameter by its path."""
        for p in self.parameters:
            if p.path == path:
                return p.value
        for t in self.tied:
            if t.path == path:
                return t.value
        raise KeyError(path)

    def to_json(self) -> str:
        """The results document, the same as the console program's ``--results`` file."""
        return self._json

    def plot(self) -> Figure:
        """A matplotlib Figure: per spectrum the measured trace, the
        simulation, the baseline and (below) the residual."""
        from .plotting import plot_model_fit
        return plot_model_fit(self)

    def _repr_html_(self) -> str:
        from .tables import model_fit_html
        return model_fit_html(self)

    def __repr__(self) -> str:
        return "ModelFitResult(%d parameters, %d tied, error %.6g)" % (len(self.parameters), len(self.tied), self.error)
