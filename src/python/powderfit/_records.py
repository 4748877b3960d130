"""What the package's result records share.

Every result record is a frozen dataclass: its fields are annotated, a record
cannot be changed after it is made, and it pickles and copies with every
value.  Records that were tuples once (a fit's linear terms, a model-file
fit's parameters) still unpack and index as those tuples did, and answer
``_fields`` and ``_asdict()`` as they did (``json.dumps(term._asdict())``).
They compare by value with records of their kind, no longer with tuples.
"""
from __future__ import annotations

import dataclasses
from typing import Any, Iterator


class _FieldNames:
    """The field names of a record's class, in order, read from the class or
    from a record (``LinearTerm._fields``, ``term._fields``)."""

    def __get__(self, record: object, kind: type) -> tuple[str, ...]:
        return tuple(f.name for f in dataclasses.fields(kind))


class Unpacks:
    """Unpacking and indexing in field order: ``name, value, stderr, ci95 = term``."""

    __slots__ = ()
    _fields = _FieldNames()

    def _asdict(self) -> dict[str, Any]:
        """The fields by name, in field order; the values themselves, not copies."""
        return dict(zip(self._fields, self._values()))

    def _values(self) -> tuple[Any, ...]:
        return tuple(getattr(self, f.name) for f in dataclasses.fields(self))

    def __iter__(self) -> Iterator[Any]:
        return iter(self._values())

    def __len__(self) -> int:
        return len(self._values())

    def __getitem__(self, i: int) -> Any:
        return self._values()[i]
