"""Model files (TOML: any number of spectra and species) and parameter files
seen as model files: :func:`read_model`.

A :class:`ModelFile` simulates every [[spectrum]] it holds and fits them
jointly (modelfit.py holds what that fit gives).
"""
from __future__ import annotations

import dataclasses
import os
from typing import List, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import _core
from .modelfit import ModelFitResult


@dataclasses.dataclass(frozen=True, eq=False)
class SimulatedSpectrum:
    """One simulated spectrum of a model file: its name, the field of every
    point in gauss and the intensity there, both float64 NumPy arrays.
    `parameter_file_engine` is True when the parameter file's own simulation
    made it (largest magnitude 400); otherwise the intensities are absolute."""

    name: str
    field: npt.NDArray[np.float64]
    intensity: npt.NDArray[np.float64]
    parameter_file_engine: bool

    def __repr__(self) -> str:
        return "SimulatedSpectrum(%r, %d points)" % (self.name, len(self.field))


class ModelFile:
    """A model file (TOML: any number of spectra and species) or a parameter
    file, read with `read_model`.  `simulate()` gives one SimulatedSpectrum
    per [[spectrum]], in file order; `write(path)` writes the model file."""

    def __init__(self, core: _core.ModelFile) -> None:
        self._core = core

    @property
    def file(self) -> str:
        """The file the model was read from."""
        return self._core.file()

    @property
    def spectrum_names(self) -> Tuple[str, ...]:
        """The names of the [[spectrum]] tables, in file order."""
        return tuple(self._core.spectrum_names())

    @property
    def species_names(self) -> Tuple[str, ...]:
        """The names of the species, in file order."""
        return tuple(self._core.species_names())

    def simulate(self) -> List[SimulatedSpectrum]:
        """Every spectrum of the model, in file order; runs without the GIL."""
        return [SimulatedSpectrum(*t) for t in self._core.simulate()]

    def write(self, path: Union[str, os.PathLike[str]]) -> None:
        """Writes the model file (beside the target, then renamed over it)."""
        self._core.write(os.fspath(path))

    def text(self) -> str:
        """The model file :meth:`write` writes, as text."""
        return self._core.text()

    def fit(self, seed: Union[int, None] = None) -> ModelFitResult:
        """The joint fit of every spectrum with a measured file ([vary],
        [tie], [fit]); `seed` replaces [fit] seed.  Gives a ModelFitResult
        (modelfit.py); the fit runs without the GIL."""
        return ModelFitResult._of(self._core.fit(seed))

    def __repr__(self) -> str:
        return "ModelFile(%r: spectra %s, species %s)" % (self.file, list(self.spectrum_names), list(self.species_names))


def read_model(path: Union[str, os.PathLike[str]]) -> ModelFile:
    """Reads a model file (*.toml) or a parameter file (any other name) into
    a ModelFile.  A bad value raises ValueError naming the file, the line and
    the key; a file that cannot be read raises OSError."""
    return ModelFile(_core.ModelFile.read(os.fspath(path)))
