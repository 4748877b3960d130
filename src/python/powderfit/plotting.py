"""Figures of fit results with matplotlib: `result.plot()`.

One idea: every fit is drawn on the measured spectrum's own scale, one panel
per spectrum (measured, simulation, baseline) with its residual in a narrow
panel below, so that what the fit left over is seen at the size of the data.
matplotlib is imported only here, when a figure is asked for; without it the
call raises ImportError saying which Debian package brings it.
"""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, List, Optional, Tuple

import numpy as np
import numpy.typing as npt

if TYPE_CHECKING:
    from .modelfit import ModelFitResult
    from .results import FitResult

# matplotlib has no type stubs: its figures and axes are Any here.
Figure = Any
Axes = Any


def _pyplot() -> Any:
    try:
        import matplotlib
    except ImportError as e:
        raise ImportError("result.plot() needs matplotlib (Debian: python3-matplotlib)") from e
    import matplotlib.figure
    return matplotlib.figure


def _figure(panels: int) -> Tuple[Figure, List[Tuple[Axes, Axes]]]:
    """A Figure with a trace axis and a residual axis per panel, side by side."""
    fig = _pyplot().Figure(figsize=(5.5 * panels, 5.0), layout="constrained")
    grid = fig.add_gridspec(2, panels, height_ratios=(3, 1))
    axes = []
    for k in range(panels):
        top = fig.add_subplot(grid[0, k])
        bottom = fig.add_subplot(grid[1, k], sharex=top)
        top.tick_params(labelbottom=False)
        axes.append((top, bottom))
    return fig, axes


def _panel(top: Axes, bottom: Axes, title: str, field: npt.NDArray[np.float64],
           measured: Optional[npt.NDArray[np.float64]], simulated: npt.NDArray[np.float64],
           baseline: Optional[npt.NDArray[np.float64]], masked: Optional[npt.NDArray[np.bool_]] = None) -> None:
    if measured is not None:
        top.plot(field, measured, color="0.55", lw=0.9, label="measured")
    top.plot(field, simulated, color="tab:red", lw=1.1, label="simulation")
    if baseline is not None:
        top.plot(field, baseline, color="tab:blue", lw=0.9, ls="--", label="baseline")
    top.set_title(title)
    top.set_ylabel("intensity")
    top.legend(loc="best", fontsize="small")
    bottom.set_xlabel("field (G)")
    bottom.set_ylabel("residual")
    if measured is None:
        bottom.text(0.5, 0.5, "no measured file", transform=bottom.transAxes, ha="center", va="center")
        return
    bottom.axhline(0.0, color="0.3", lw=0.6)
    bottom.plot(field, measured - simulated, color="tab:green", lw=0.8)
    if masked is not None and np.any(masked):
        # Masked points took no part in the fit: shade them.
        for ax in (top, bottom):
            ax.fill_between(field, 0, 1, where=masked, color="0.85", transform=ax.get_xaxis_transform(),
                            step="mid", lw=0, zorder=0)


def plot_model_fit(result: ModelFitResult) -> Figure:
    """Figure of a model-file fit (ModelFitResult): one panel per [[spectrum]]."""
    fig, axes = _figure(len(result.spectra))
    for (top, bottom), s in zip(axes, result.spectra):
        title = s.name if s.reduced_chi2 is None else f"{s.name}: reduced chi2 {s.reduced_chi2:.4g}"
        _panel(top, bottom, title, np.asarray(s.field), s.measured, np.asarray(s.simulated), s.baseline,
               np.asarray(s.masked, dtype=bool))
    return fig


def plot_fit(result: FitResult) -> Figure:
    """Figure of a parameter-file fit (FitResult): the simulation on the
    measured scale (times the fitted scale, plus the baseline)."""
    field = result.simulation.field.astype(np.float64)
    simulated = result.scale * result.simulation.intensity.astype(np.float64)
    baseline = None
    if result.baseline is not None:
        baseline = result.baseline(field)
        simulated = simulated + baseline
    masked = None
    if result.options and result.options.get("mask"):
        masked = np.zeros(field.shape, dtype=bool)
        for lo, hi in result.options["mask"]:
            masked |= (field >= lo) & (field <= hi)
    fig, axes = _figure(1)
    top, bottom = axes[0]
    _panel(top, bottom, f"fit: error {result.error:.6g}", field, result.measured.intensity.astype(np.float64),
           simulated, baseline, masked)
    return fig
