"""Fit options: a polynomial baseline, the scale, masks, bounds, a start
search and the minimiser, as :meth:`Model.fit` takes them as keywords and a
fit options file (TOML) holds them.

The package checks what it must to hand the options on (kinds of values,
the spelling of a parameter); the library checks them against the model.
"""
from __future__ import annotations

import os
import re
from typing import Any, Dict, Mapping, Optional, Tuple, Union

import numpy as np

from . import _core
from ._checks import pair, whole_number
from .results import Parameter

#: How a bounds key may name a parameter: "1.lw_pp", "species[0].lw_pp",
#: a Parameter, or a (species, nucleus, name) entry of Model.fitted.
BoundsKey = Union[str, Parameter, Tuple[int, Optional[int], str]]

_PATH = re.compile(r"species\[(\d+)\](?:\.nuclei\[(\d+)\])?\.(\w+)")


def bounds_key(key: object) -> str:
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


def fit_extras(baseline: object, scale: object, mask: Any, bounds: Optional[Mapping[Any, Any]], search: object,
               starts: object, method: object = "simplex") -> Any:
    """The fit options as the library takes them (checked there against the model)."""
    if starts is not None and search in (None, "none"):
        raise ValueError('starts is given without search="grid" or "random"')
    ranges = []
    if mask is not None:
        items = list(mask)
        if len(items) == 2 and all(isinstance(v, (int, float, np.number)) for v in items):
            items = [items]  # one range
        ranges = [pair(r, "a mask range") for r in items]
    limits = {}
    for key, r in (bounds or {}).items():
        limits[bounds_key(key)] = pair(r, f"bounds of {key!r}", (-np.inf, np.inf))
    if not isinstance(scale, str):
        raise ValueError(f'scale must be "max" or "lsq", not {scale!r}')
    if search is not None and not isinstance(search, str):
        raise ValueError(f'search must be "none", "grid" or "random", not {search!r}')
    order = -1 if baseline is None else whole_number(baseline, "baseline", 0, 3)
    if not isinstance(method, str):
        raise ValueError(f'method must be "simplex" or "lm", not {method!r}')
    points = 0 if starts is None else whole_number(starts, "starts", 1, 100000)
    return _core.FitExtras(order, scale, ranges, limits, "none" if search is None else search, points, method)


def read_fit_options(path: Union[str, os.PathLike[str]]) -> Dict[str, Any]:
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
