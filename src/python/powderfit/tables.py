"""Tables of many fits: `results_table` (a pandas DataFrame) and the HTML
that Jupyter shows for a fit result.

One idea: every kind of fit outcome (a `fit_many` row, a parameter-file
FitResult, a model-file ModelFitResult, a batch folder's records) becomes one
flat row of name, status, error, the manifest's own columns, each parameter's
value and its standard deviation (`KEY` and `KEY_sigma`) and a message.
Parameters are keyed as the batch table keys them: "1.lw_pp", "1.n1.A_z" for
a parameter file, the parameter path ("Cu.g_par") for a model file.
pandas is imported only when a table is asked for.
"""
from __future__ import annotations

import html
import json
import os
from typing import TYPE_CHECKING, Any, Dict, Iterable, List, Mapping, Optional, Sequence, Tuple, Union

if TYPE_CHECKING:
    from .modelfit import FitParameter, ModelFitResult
    from .results import FitResult, Parameter

#: A row of a table: name, status, error, the manifest's columns, each
#: parameter's (value, sigma) by key, and a message.
Row = Dict[str, Any]


def _pandas() -> Any:
    try:
        import pandas
    except ImportError as e:
        raise ImportError("results_table needs pandas (Debian: python3-pandas)") from e
    return pandas


def _parameter_key(p: Mapping[str, Any]) -> str:
    """The key of a parameter of a parameter file's results document."""
    nucleus = f"n{p['nucleus']}." if p.get("nucleus") else ""
    return f"{p['species']}.{nucleus}{p['name']}"


def _document_row(doc: Mapping[str, Any]) -> Tuple[Optional[float], Dict[str, Tuple[Any, Any]]]:
    """Error and parameters (key -> (value, sigma)) of a results document,
    of a parameter file or of a model file."""
    fit = doc.get("fit") or {}
    params: Dict[str, Tuple[Any, Any]] = {}
    if "model_file" in doc:
        for p in fit.get("parameters", []):
            params[p["path"]] = (p["value"], p["stderr"])
        for t in fit.get("tied", []):
            params[t["path"]] = (t["value"], t["stderr"])
        for l in fit.get("linear", []):
            params[f"{l['spectrum']}.{l['name']}"] = (l["value"], l["stderr"])
        return fit.get("error"), params
    for p in fit.get("parameters", []):
        params[_parameter_key(p)] = (p["value"], p.get("stderr"))
    for l in fit.get("linear_parameters", []):
        params[l["name"]] = (l["value"], l.get("stderr"))
    return doc.get("final_error"), params


def _row(name: Optional[str], status: str, doc: Optional[Mapping[str, Any]] = None, message: Optional[str] = None,
         columns: Optional[Mapping[str, Any]] = None) -> Row:
    error, params = _document_row(doc) if doc is not None else (None, {})
    return {"name": name, "status": status, "error": error, "columns": dict(columns or {}), "params": params,
            "message": message}


def _stem(path: Optional[str]) -> str:
    return os.path.splitext(os.path.basename(path or ""))[0]


def _result_row(r: Any) -> Row:
    """A row of one fit outcome of any kind."""
    if isinstance(r, dict) and "status" in r:  # a fit_many row
        if r["status"] != "ok":
            return _row(r["name"], r["status"], message=r.get("error"))
        return _row(r["name"], "ok", r["results"])
    to_json = getattr(r, "to_json", None)
    if to_json is None:
        raise TypeError("results_table takes fit_many rows, fit results or a batch output folder, not "
                        f"{type(r).__name__}")
    doc = json.loads(to_json())
    return _row(_stem(doc.get("model_file") or doc.get("parameter_file")), "ok", doc)


def _folder_rows(folder: str) -> List[Row]:
    """The rows of a powderfit-batch output folder: its results and failure
    records in manifest order; of a row with both, the newer."""
    newest: Dict[Optional[str], Tuple[int, int, Row]] = {}
    for entry in sorted(os.scandir(folder), key=lambda e: e.name):
        if not entry.name.endswith(".json") or not entry.is_file():
            continue
        try:
            with open(entry.path, encoding="utf-8") as f:
                doc = json.load(f)
        except (ValueError, UnicodeDecodeError):
            continue  # not JSON: passed over, as collect passes it over
        if not isinstance(doc, dict) or not isinstance(doc.get("batch"), dict):
            continue  # not a batch record
        b = doc["batch"]
        if doc.get("format") == "powderfit-batch-failure":
            row = _row(b.get("name"), "failed", message=doc.get("message"), columns=b.get("columns"))
        else:
            row = _row(b.get("name"), "ok", doc, columns=b.get("columns"))
        when = entry.stat().st_mtime_ns
        kept = newest.get(row["name"])
        if kept is None or kept[0] < when:
            newest[row["name"]] = (when, b.get("row", 0), row)
    return [row for _, _, row in sorted(newest.values(), key=lambda t: (t[1], t[2]["name"]))]


def _keys(rows: Iterable[Row], member: str) -> List[str]:
    keys: List[str] = []
    for row in rows:
        for k in row[member]:
            if k not in keys:
                keys.append(k)
    return keys


def results_table(results: Union[Iterable[Any], str, bytes, "os.PathLike[str]"]) -> Any:
    """One row per fit: name, status, error, the manifest's own columns (from
    a batch folder), every parameter's value and standard deviation
    (`KEY`, `KEY_sigma`; NaN where a fit lacks it), message.

    Parameters
    ----------
    results : list or str or os.PathLike
        Outcomes of fits (`fit_many` rows, FitResult, ModelFitResult, in any
        mix) or a powderfit-batch output folder.

    Returns
    -------
    pandas.DataFrame
    """
    pandas = _pandas()
    if isinstance(results, (str, bytes, os.PathLike)):
        rows = _folder_rows(os.fsdecode(results))
    else:
        rows = [_result_row(r) for r in results]
    columns, params = _keys(rows, "columns"), _keys(rows, "params")
    names = ["name", "status", "error"] + columns
    for k in params:
        names += [k, k + "_sigma"]
    names.append("message")
    data = []
    for row in rows:
        cells = [row["name"], row["status"], row["error"]] + [row["columns"].get(c) for c in columns]
        for k in params:
            cells += list(row["params"].get(k, (None, None)))
        cells.append(row["message"])
        data.append(cells)
    table = pandas.DataFrame(data, columns=names)
    for k in params:  # numbers, with NaN for a missing or undetermined value
        table[k] = pandas.to_numeric(table[k])
        table[k + "_sigma"] = pandas.to_numeric(table[k + "_sigma"])
    table["error"] = pandas.to_numeric(table["error"])
    return table


def _number(v: Optional[float], digits: int = 7) -> str:
    return "" if v is None else html.escape(f"{v:.{digits}g}")


def _parameter_rows(parameters: Sequence[Union[Parameter, FitParameter]]) -> List[str]:
    """The opening of the parameter table and a row per fitted parameter."""
    out = ["<table><thead><tr><th>parameter</th><th>start</th><th>value</th><th>sigma</th>"
           "<th>95 % interval</th></tr></thead><tbody>"]
    for p in parameters:
        ci = "" if p.ci95 is None else f"[{_number(p.ci95[0])}, {_number(p.ci95[1])}]"
        out.append(f"<tr><td>{html.escape(p.path)}</td><td>{_number(p.start)}</td><td>{_number(p.value)}</td>"
                   f"<td>{_number(p.stderr, 2)}</td><td>{ci}</td></tr>")
    return out


def model_fit_html(result: ModelFitResult) -> str:
    """A model-file fit result as HTML: the spectra and the parameters."""
    e = html.escape
    out = [f"<div><p>Fit: error {_number(result.error, 6)}, seed {result.seed}, "
           f"{result.evaluations} evaluations ({e(str(result.method))})</p>",
           "<table><thead><tr><th>spectrum</th><th>points</th><th>final error</th><th>noise</th>"
           "<th>reduced chi2</th></tr></thead><tbody>"]
    for s in result.spectra:
        out.append(f"<tr><td>{e(s.name)}</td><td>{s.points}</td><td>{_number(s.final_error, 6)}</td>"
                   f"<td>{_number(s.noise, 6)}</td><td>{_number(s.reduced_chi2, 5)}</td></tr>")
    out.append("</tbody></table>")
    out += _parameter_rows(result.parameters)
    for t in result.tied:
        out.append(f"<tr><td>{e(t.path)}</td><td>tied: = {e(t.expression)}</td><td>{_number(t.value)}</td>"
                   f"<td>{_number(t.stderr, 2)}</td><td></td></tr>")
    for l in result.linear:
        out.append(f"<tr><td>{e(l.spectrum)} {e(l.name)}</td><td></td><td>{_number(l.value)}</td>"
                   f"<td>{_number(l.stderr, 2)}</td><td></td></tr>")
    out.append("</tbody></table>")
    for w in result.warnings:
        out.append(f"<p>warning: {e(w)}</p>")
    out.append("</div>")
    return "".join(out)


def fit_html(result: FitResult) -> str:
    """A parameter-file fit result as HTML: its parameters and linear terms."""
    e = html.escape
    out = [f"<div><p>Fit: error {_number(result.error, 6)} after {result.evaluations} evaluations, "
           f"seed {result.seed}{' (cancelled)' if result.cancelled else ''}</p>"]
    out += _parameter_rows(result.parameters)
    for t in result.linear:
        out.append(f"<tr><td>{e(t.name)}</td><td></td><td>{_number(t.value)}</td><td>{_number(t.stderr, 2)}</td>"
                   "<td></td></tr>")
    out.append("</tbody></table>")
    for w in result.warnings:
        out.append(f"<p>warning: {e(w)}</p>")
    out.append("</div>")
    return "".join(out)
