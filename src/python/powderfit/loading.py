"""Measured spectra from files, brought onto a model's field axis.

Which files are loaded point for point as the console program loads them and
which are resampled is the library's decision; this module hands it the file
and the model, and turns the library's frequency warnings into
:class:`FrequencyWarning`.
"""
from __future__ import annotations

import os
import warnings
from typing import Any, Dict, Optional, Union

from . import _core
from ._checks import whole_number
from .errors import FrequencyWarning
from .model import Model
from .spectrum import Spectrum


def load_spectrum(path: Union[str, os.PathLike[str]], grid: Optional[Model] = None, x_column: int = 1,
                  y_column: int = 2) -> Spectrum:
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
    name = os.fspath(path)
    x = whole_number(x_column, "x_column", 1, 2147483647)
    y = whole_number(y_column, "y_column", 1, 2147483647)
    d: Dict[str, Any]
    if grid is None:
        d = _core.read_spectrum(name, x, y)
        source = None
    elif isinstance(grid, Model):
        d = _core.load_onto(grid._core, name, x, y)
        source = d["source"]
    else:
        raise TypeError(f"grid must be a powderfit.Model, not {type(grid).__name__}")
    for w in d["warnings"]:
        warnings.warn(w, FrequencyWarning, stacklevel=2)
    return Spectrum._made(d["field"], d["intensity"], d["format"], name, d["frequency"], source)
