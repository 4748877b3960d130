import concurrent.futures
import concurrent.futures.process
import json

import powderfit


# Rows fitted in threads and in the default process pool give each row the
# fit that Model.fit gives it alone; a bad row fails with its message and the
# others finish.
def test_fit_many_matches_single_fits_and_keeps_failed_rows(examples):
    rows = [
        {"parfile": "nitroxide_fit.par", "measured": "nitroxide_measured.txt", "seed": 7, "name": "a"},
        ("nitroxide_fit.par", "nitroxide_measured.txt", 8, "b"),
        ("nitroxide_fit.par", "missing.txt"),
    ]
    model = powderfit.read_parameters("nitroxide_fit.par")
    alone = json.loads(model.fit(powderfit.load_spectrum("nitroxide_measured.txt", grid=model), seed=7).to_json())
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        threaded = powderfit.fit_many(rows, executor=pool)
    pooled = powderfit.fit_many(rows)
    for out in (threaded, pooled):
        assert [r["status"] for r in out] == ["ok", "ok", "failed"]
        assert out[0]["results"] == alone
        assert out[1]["results"]["fit"]["seed"] == 8
        assert out[2]["name"] == "missing" and "missing.txt" in out[2]["error"]
        assert out[2]["seed"] == powderfit._row_seed("missing")
    assert threaded == pooled


# A dask.distributed client takes the executor's place (a local cluster of
# threads in this process, talking over in-process channels).
def test_fit_many_on_a_local_dask_cluster(examples):
    distributed = __import__("pytest").importorskip("distributed")
    rows = [("nitroxide_fit.par", "nitroxide_measured.txt", 7, "a"), ("nitroxide_fit.par", "missing.txt")]
    with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=False,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        out = powderfit.fit_many(rows, executor=client)
    assert [r["status"] for r in out] == ["ok", "failed"]
    assert out[0]["results"] == powderfit.fit_many(rows[:1], executor=concurrent.futures.ThreadPoolExecutor(1))[0]["results"]


class DyingExecutor:
    """Runs each row at once, except the second, whose worker dies."""

    def __init__(self):
        self.submitted = 0

    def submit(self, fn, row):
        self.submitted += 1
        future = concurrent.futures.Future()
        if self.submitted == 2:
            future.set_exception(concurrent.futures.process.BrokenProcessPool("a worker died"))
        else:
            future.set_result(fn(row))
        return future


# Whatever goes wrong in a row fails that row with its message; the rows
# around it keep their results.
def test_fit_many_fails_only_the_bad_rows(examples):
    good = {"parfile": "nitroxide_fit.par", "measured": "nitroxide_measured.txt", "seed": 7}
    rows = [
        {**good, "name": "a"},
        {**good, "name": "died"},  # the executor loses it
        {**good, "name": "misspelt", "options": {"basline": 1}},  # a TypeError of Model.fit
        {**good, "name": "text seed", "seed": "7"},  # a TypeError of the seed
        {**good, "name": "float seed", "seed": 7.5},  # a ValueError of the seed, not a seed of 7
        {**good, "name": "options list", "options": [1]},  # neither keywords nor a file
        {**good, "name": "b"},
    ]
    out = powderfit.fit_many(rows, executor=DyingExecutor())
    assert [r["status"] for r in out] == ["ok", "failed", "failed", "failed", "failed", "failed", "ok"]
    assert out[0]["results"] == out[6]["results"] and out[0]["results"]["fit"]["seed"] == 7
    errors = [r["error"] for r in out[1:6]]
    assert errors[0] == "a worker died"
    assert "unexpected keyword argument 'basline'" in errors[1]
    assert errors[2].startswith("seed must be a whole number") and errors[3].endswith("not 7.5 (float)")
    assert errors[4] == "options must be a dict of Model.fit's keywords or a fit options file, not list"
    assert all(r["results"] is None and r["name"] for r in out[1:6])
