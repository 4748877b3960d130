"""Tables of many fits: results_table from fit results of every kind and
from a batch output folder; the HTML a fit result shows in Jupyter."""
import concurrent.futures
import json
import os

import numpy as np
import pytest

import powderfit

pd = pytest.importorskip("pandas")

SPECIES = '[[species]]\nname = "R"\ng = [2.004, 2.004]\nlw_gauss = 4.0\n'


def model_fit(tmp_path):
    truth = tmp_path / "truth.toml"
    truth.write_text('[[spectrum]]\nfrequency = 9.5\nfield = [3350.0, 3430.0]\npoints = 120\n' + SPECIES)
    (s,) = powderfit.read_model(truth).simulate()
    y = 2.0 * s.intensity + 0.02 * np.max(np.abs(s.intensity)) * np.random.default_rng(5).standard_normal(len(s.field))
    np.savetxt(tmp_path / "meas.txt", np.column_stack([s.field, y]))
    model = tmp_path / "cu<1>.toml"
    model.write_text('[[spectrum]]\nname = "X"\nfrequency = 9.5\nmeasured = "meas.txt"\n' + SPECIES +
                     '[vary]\n"R.lw_gauss" = [1.0, 10.0]\n[tie]\n"R.g_par" = "R.g_perp * 1.0"\n')
    return powderfit.read_model(model).fit(seed=1)


def test_a_table_of_fit_many_rows_and_fit_results_has_a_row_per_fit(examples, tmp_path):
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        rows = powderfit.fit_many([("nitroxide_fit.par", "nitroxide_measured.txt", 1, "a"),
                                   ("nitroxide_fit.par", "missing.txt", 1, "b")], executor=pool)
    mf = model_fit(tmp_path)
    table = powderfit.results_table(rows + [mf])
    assert list(table["name"]) == ["a", "b", "cu<1>"]
    assert list(table["status"]) == ["ok", "failed", "ok"]
    doc = rows[0]["results"]
    assert table["error"][0] == doc["final_error"] and table["error"][2] == mf.error
    for p in doc["fit"]["parameters"]:  # parameter-file keys as the batch table names them
        key = f"{p['species']}.{'n%d.' % p['nucleus'] if p['nucleus'] else ''}{p['name']}"
        assert table[key][0] == p["value"] and table[key + "_sigma"][0] == p["stderr"]
        assert np.isnan(table[key][1]) and np.isnan(table[key][2])  # failed, or another model's
    assert table["R.lw_gauss"][2] == mf["R.lw_gauss"] and table["R.g_par"][2] == mf["R.g_par"]  # tied ones too
    assert table["R.g_par_sigma"][2] == mf.tied[0].stderr
    assert "missing.txt" in table["message"][1] and table["message"][0] is None
    assert list(table.columns[:3]) == ["name", "status", "error"] and table.columns[-1] == "message"


def record(folder, file, doc, mtime):
    path = folder / file
    path.write_text(json.dumps(doc))
    os.utime(path, (mtime, mtime))


def test_a_batch_folder_gives_its_rows_in_manifest_order_with_the_manifest_columns(tmp_path):
    results = {"format": "powderfit-results", "final_error": 2.5,
               "fit": {"parameters": [{"species": 1, "nucleus": None, "name": "lw_pp", "value": 3.0, "stderr": 0.1}]}}
    model = {"model_file": "m.toml", "fit": {"error": 1.1, "parameters": [{"path": "R.g", "value": 2.0, "stderr": None}],
                                             "tied": [], "linear": []}}
    failure = {"format": "powderfit-batch-failure", "status": "failed", "message": "*ERR* t3.DSC: cannot open"}
    record(tmp_path, "t1.json", dict(results, batch={"name": "t1", "row": 2, "columns": {"T": "300"}}), 1000)
    record(tmp_path, "t2.json", dict(model, batch={"name": "t2", "row": 1, "columns": {"T": "250"}}), 1000)
    record(tmp_path, "t3.json", dict(results, batch={"name": "t3", "row": 3}), 1000)  # older than its failure
    record(tmp_path, "t3.error.json", dict(failure, batch={"name": "t3", "row": 3}), 2000)
    record(tmp_path, "other.json", results, 1000)  # a results file of another run: no batch member
    (tmp_path / "notes.json").write_text("not JSON")
    table = powderfit.results_table(tmp_path)
    assert list(table["name"]) == ["t2", "t1", "t3"]
    assert list(table["status"]) == ["ok", "ok", "failed"]
    assert list(table["T"][:2]) == ["250", "300"] and table["T"][2] is None
    assert list(table.columns) == ["name", "status", "error", "T", "R.g", "R.g_sigma", "1.lw_pp", "1.lw_pp_sigma",
                                   "message"]
    assert table["error"][0] == 1.1 and np.isnan(table["R.g_sigma"][0]) and table["1.lw_pp"][1] == 3.0
    assert table["message"][2] == failure["message"]


def test_results_table_refuses_what_is_no_fit():
    with pytest.raises(TypeError, match="not int"):
        powderfit.results_table([1])


def test_a_model_fit_result_shows_an_html_table_with_every_parameter(tmp_path):
    result = model_fit(tmp_path)
    html = result._repr_html_()
    for p in result.parameters + result.tied:
        assert f"<td>{p.path}</td>" in html and f"{p.value:.7g}" in html
    assert "tied: = R.g_perp * 1.0" in html and "<td>X</td>" in html
