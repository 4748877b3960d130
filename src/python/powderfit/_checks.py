"""Checks of the values a user hands the package, shared by its modules.

Each turns a value into what the compiled part takes, or raises the exception
a user expects: ``TypeError`` for a value of the wrong kind (a string for a
number), ``ValueError`` for one of the right kind that is refused, and
``IndexError`` for a position out of range.
"""
from __future__ import annotations

from typing import Any, Collection, Iterable, Optional, Tuple

import numpy as np
import numpy.typing as npt


def value(x: object, what: str) -> float:
    """x as a float: TypeError for what is not a number (a string among them)."""
    if isinstance(x, (str, bytes)):
        raise TypeError(f"{what} must be a number, not {type(x).__name__}")
    try:
        return float(x)  # type: ignore[arg-type]  # whatever converts is a number here
    except (TypeError, ValueError):
        raise TypeError(f"{what} must be a number, not {type(x).__name__}") from None
    except OverflowError:
        raise ValueError(f"{what} must be a finite number, not an integer of {len(str(x))} digits") from None


def checked_index(i: object, count: int, what: str) -> int:
    """i as a position from 0 in a list of count (negative counts from the end)."""
    if not isinstance(i, (int, np.integer)):
        raise TypeError(f"{what} indices must be integers, not {type(i).__name__}")
    j = int(i) + count if i < 0 else int(i)
    if not 0 <= j < count:
        raise IndexError(f"{what} index {i} is out of range: there are {count}")
    return j


def whole_number(x: object, what: str, lo: int, hi: int) -> int:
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


def pair(r: Any, what: str, none: Optional[Tuple[float, float]] = None) -> Tuple[float, float]:
    """r as a pair (lo, hi) of floats; with none, a side given as None is none's."""
    try:
        lo, hi = r
    except (TypeError, ValueError):
        raise ValueError(f"{what} must be a pair (lo, hi), not {r!r}") from None
    return (none[0] if lo is None and none else value(lo, what),
            none[1] if hi is None and none else value(hi, what))


def check_names(values: Iterable[str], allowed: Collection[str], what: str) -> None:
    """TypeError for a keyword that is not among allowed."""
    for name in values:
        if name not in allowed:
            raise TypeError(f"'{name}' is not a value of {what}; the names are {', '.join(allowed)}")


def readonly(a: npt.NDArray[Any]) -> npt.NDArray[Any]:
    """a, made read-only."""
    a.flags.writeable = False
    return a


def sigma_text(stderr: Optional[float]) -> str:
    """The " ± sigma" of a representation; empty when there is no sigma."""
    return f" ± {stderr:.4g}" if stderr is not None else ""
