"""Spectra: a field axis and its intensities, as the engine makes and reads them.

A :class:`Spectrum` holds read-only ``float32`` arrays, so that what a fit was
given cannot change under it; one loaded onto a model's axis remembers, out
of sight, the library's copy of the file it came from, which a fit then takes
point for point as the console program would.
"""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, Dict, Optional

import numpy as np
import numpy.typing as npt

from . import _core
from ._checks import readonly

if TYPE_CHECKING:
    from .model import Model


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

    field: npt.NDArray[np.float32]
    intensity: npt.NDArray[np.float32]
    format: str
    path: Optional[str]
    frequency: Optional[float]
    _source: Any  # the library's loaded file, or None

    def __getstate__(self) -> Dict[str, Any]:
        return {name: getattr(self, name) for name in self.__slots__}

    def __setstate__(self, state: Dict[str, Any]) -> None:
        for name, v in state.items():
            object.__setattr__(self, name, v)
        readonly(self.field)  # NumPy reads arrays back writeable
        readonly(self.intensity)

    def __init__(self, field: npt.ArrayLike, intensity: npt.ArrayLike, format: str = "values") -> None:
        f = readonly(np.array(field, dtype=np.float32, copy=True))
        y = readonly(np.array(intensity, dtype=np.float32, copy=True))
        if f.ndim != 1 or f.shape != y.shape:
            raise ValueError("field and intensity must be one-dimensional arrays of equal length")
        self.field, self.intensity, self.format = f, y, format
        self.path = self.frequency = self._source = None

    @classmethod
    def _made(cls, field: npt.NDArray[np.float32], intensity: npt.NDArray[np.float32], format: str,
              path: Optional[str], frequency: Optional[float], source: Any) -> Spectrum:
        s = cls.__new__(cls)
        s.field, s.intensity, s.format, s.path, s.frequency, s._source = (
            field, intensity, format, path, frequency, source)
        return s

    def __len__(self) -> int:
        return len(self.field)

    def __repr__(self) -> str:
        where = f" from {self.path!r}" if self.path else ""
        if len(self.field) == 0:
            return f"<powderfit.Spectrum ({self.format}){where}: no points>"
        return (f"<powderfit.Spectrum ({self.format}){where}: {len(self.field)} points, "
                f"{self.field[0]:.3f} .. {self.field[-1]:.3f} G>")

    def _repr_svg_(self) -> str:
        title = self.path if self.path else self.format
        return _core.plot_svg(self.field, self.intensity, None, title)


def check_axis(spectrum: Spectrum, model: Model) -> None:
    """ValueError unless the spectrum lies on the model's field axis (within a
    quarter of a step at every point)."""
    axis = model.field
    if len(spectrum.field) != len(axis):
        raise ValueError(f"the measured spectrum has {len(spectrum.field)} points, the model {len(axis)}: "
                         "load it with load_spectrum(path, grid=model)")
    quarter = abs(model.sweep / model.points) * 0.25
    if np.any(np.abs(np.sort(spectrum.field.astype(np.float64)) - np.sort(axis.astype(np.float64))) > quarter):
        raise ValueError("the measured spectrum lies on another field axis than the model's: "
                         "load it with load_spectrum(path, grid=model)")
