"""The package's own exception and warning types.

The library's errors reach Python as built-in exceptions (``OSError`` and its
subclasses for files, ``ValueError`` for malformed contents and refused
values, ``TypeError`` for an argument of the wrong kind); two kinds are the
package's own: ``StopError``, the program's error stop (a ``ValueError``, made
by the compiled part so that the engine can raise it), and
``FrequencyWarning``.
"""
from ._core import StopError


class FrequencyWarning(UserWarning):
    """A measured file's microwave frequency differs from the model's by more than 0.1 %."""


__all__ = ["StopError", "FrequencyWarning"]
