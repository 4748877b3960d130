"""Many fits at once: :func:`fit_many`, each row fitted as powderfit-batch
fits a manifest row.

A row's outcome is plain data (a dict shaped as a batch record, with the
results document as a dict), so that it crosses process boundaries and
compares, prints and stores as JSON does; whatever goes wrong in a row fails
that row alone.
"""
from __future__ import annotations

import concurrent.futures
import json
import os
import warnings
from typing import Any, Dict, Iterable, List, Mapping, Optional, Sequence, TypedDict, Union

from . import _core
from .loading import load_spectrum
from .model import read_parameters
from .options import read_fit_options


class FitManyRow(TypedDict):
    """The outcome of one row of :func:`fit_many`."""

    name: str
    status: str  # "ok" or "failed"
    seed: Any  # the row's seed (as given, for a failed row)
    results: Optional[Dict[str, Any]]  # the results document; None when failed
    warnings: List[str]
    error: Optional[str]  # the message of a failed row


#: What fit_many takes as options: Model.fit's keywords or a fit options file.
Options = Union[Mapping[str, Any], str, "os.PathLike[str]", None]


def _row_seed(name: str) -> int:
    """The seed of a row that names none, as powderfit-batch takes it."""
    return int(_core.seed_from_name(name))


def _failed_row(row: Mapping[str, Any], error: BaseException, warned: Iterable[str] = ()) -> FitManyRow:
    return {"name": row["name"], "status": "failed", "seed": row["seed"], "results": None,
            "warnings": list(warned), "error": str(error) or type(error).__name__}


def _fit_row(row: Mapping[str, Any]) -> FitManyRow:
    """Fits one row of :func:`fit_many` (in a worker) and returns its outcome as
    plain data; whatever goes wrong in the row fails the row alone."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            model = read_parameters(row["parfile"])
            measured = load_spectrum(row["measured"], grid=model)
            options = row["options"]
            if isinstance(options, (str, bytes, os.PathLike)):
                options = read_fit_options(options)  # type: ignore[arg-type]  # bytes: the reader refuses them
            elif options is not None and not isinstance(options, dict):
                raise TypeError("options must be a dict of Model.fit's keywords or a fit options file, "
                                f"not {type(options).__name__}")
            result = model.fit(measured, seed=row["seed"], **(options or {}))
        except Exception as e:  # a misspelt option (TypeError) as much as a missing file
            return _failed_row(row, e, (str(w.message) for w in caught))
    return {"name": row["name"], "status": "ok", "seed": result.seed, "results": json.loads(result.to_json()),
            "warnings": [str(w.message) for w in caught], "error": None}


def _row_outcome(row: Mapping[str, Any], future: concurrent.futures.Future[FitManyRow]) -> FitManyRow:
    """The outcome of a row's future; a row the executor could not run fails alone."""
    try:
        return future.result()
    except Exception as e:  # a worker that died, a row the executor could not send
        return _failed_row(row, e)


def fit_many(rows: Iterable[Union[Mapping[str, Any], Sequence[Any]]],
             executor: Optional[concurrent.futures.Executor] = None, options: Options = None) -> List[FitManyRow]:
    """Fit many spectra at once, each with its own parameter file.

    Every row is fitted as ``powderfit-batch`` fits a manifest row: the parameter
    file's model, the measured spectrum resampled onto its field axis, the fit
    with the row's seed.  A row that fails (a missing file, a bad parameter file,
    a seed or options that :meth:`Model.fit` refuses, a worker that dies) is
    reported with its message and the others go on.

    Parameters
    ----------
    rows : iterable of dict or tuple
        Each row a mapping with ``parfile`` and ``measured`` (paths, relative to
        the current directory) and optionally ``seed``, ``name`` and
        ``options``, or a tuple ``(parfile, measured[, seed[, name[, options]]])``.
        The name defaults to the measured file's base name; the seed to one
        derived from the name (the same as powderfit-batch's), so that a rerun
        repeats every fit.
    options : dict or str or os.PathLike, optional
        Fit options of every row that gives none of its own: the keywords of
        :meth:`Model.fit` (``{"baseline": 1, "mask": [(3445, 3455)]}``) or a fit
        options file (TOML) that :func:`read_fit_options` reads.  Options a row's
        model refuses fail that row.
    executor : concurrent.futures.Executor, optional
        Where the fits run: anything with ``submit`` returning futures, such as a
        ``ThreadPoolExecutor`` (the engine releases the GIL while it works), a
        ``ProcessPoolExecutor`` or a ``dask.distributed`` client.  By default a
        process pool with one process per core, shut down afterwards.

    Returns
    -------
    list of dict
        One per row, in the rows' order: ``name``, ``status`` ("ok" or
        "failed"), ``seed``, ``results`` (the results document as a dict, as the
        console program's ``--results`` file holds it; None when failed),
        ``warnings`` and ``error`` (the message of a failed row).

    Examples
    --------
    >>> out = powderfit.fit_many([("fit.par", "a.DSC", 1), ("fit.par", "b.DSC", 2)])
    >>> [r["results"]["final_error"] for r in out if r["status"] == "ok"]
    """
    prepared = []
    for given in rows:
        row = dict(given) if isinstance(given, Mapping) else dict(zip(("parfile", "measured", "seed", "name",
                                                                       "options"), given))
        missing = [k for k in ("parfile", "measured") if not row.get(k)]
        if missing:
            raise ValueError(f"a row of fit_many needs {' and '.join(missing)}: {row!r}")
        name = str(row.get("name") or os.path.splitext(os.path.basename(str(row["measured"])))[0])
        seed = row.get("seed")
        seed = _row_seed(name) if seed is None else seed  # a bad one fails its row, as Model.fit refuses it
        opts = row.get("options", options)
        if isinstance(opts, os.PathLike):
            opts = os.fspath(opts)
        prepared.append({"parfile": os.fspath(row["parfile"]), "measured": os.fspath(row["measured"]),
                         "seed": seed, "name": name, "options": opts})
    pool = concurrent.futures.ProcessPoolExecutor() if executor is None else executor
    try:
        futures = [pool.submit(_fit_row, row) for row in prepared]
        return [_row_outcome(row, f) for row, f in zip(prepared, futures)]
    finally:
        if executor is None:
            pool.shutdown()
