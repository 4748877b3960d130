"""The package as type checkers and editors see it, and its result records.

mypy finds the package through its py.typed marker alone (no stub path is
given), checks it with the project's strict settings, and checks a user's
code against it: right uses pass, and the misuses a user makes (a misspelt
fit flag, a string for a number, a change to a result) are caught.
"""
import copy
import dataclasses
import json
import os
import pathlib
import pickle
import subprocess
import sys

import pytest

import powderfit
from conftest import ROOT
from test_modelfit import noisy_model

# What a user writes, one line per case, with what mypy says of it (None: nothing).
USES = [
    ("lw: float = model.species[0].lw_pp", None, "a species parameter is a float"),
    ("n: int = model.points", None, "a whole-number setting is an int"),
    ("model.species[0].fit.lw_pp = True", None, "a declared species fit flag"),
    ("model.species[0].nuclei[0].fit.A_z = True", None, "a declared nucleus fit flag"),
    ("sigma: Optional[float] = result.parameters[0].stderr", None, "a record's field keeps its type"),
    ("base: Optional[powderfit.Baseline] = result.baseline", None, "the baseline may be absent"),
    ("name, value, stderr, ci95 = result.linear[0]", None, "a linear term unpacks as the tuple it was"),
    ("fields: Dict[str, object] = result.linear[0]._asdict()", None, "a linear term's fields by name"),
    ("rows: List[powderfit.FitManyRow] = powderfit.fit_many([('a.par', 'a.txt')])", None, "fit_many's rows"),
    ("model.fit(measured, seed=1, bounds={'1.lw_pp': (1.0, None)}, mask=[(3300.0, 3310.0)])", None,
     "fit options as keywords"),
    ("doc: str = powderfit.read_model('m.toml').fit(seed=3).to_json()", None, "a model file's fit"),
    ("model.species[0].fit.lw_ppp = True", '"SpeciesFitFlags" has no attribute "lw_ppp"', "a misspelt flag"),
    ("model.species[0].nuclei[0].fit.lw_pp = True", '"NucleusFitFlags" has no attribute "lw_pp"',
     "a species flag on a nucleus"),
    ("model.species[0].lw_pp = '3.5'", "Incompatible types in assignment", "a string for a number"),
    ("whole: int = model.frequency", "Incompatible types in assignment", "a float setting taken as an int"),
    ("result.parameters[0].value = 1.0", "read-only", "a result record cannot be changed"),
    ("model.fit(measured, sed=1)", 'Unexpected keyword argument "sed"', "a misspelt keyword"),
    ("result.error.upper()", '"float" has no attribute "upper"', "the error is a number"),
]

HEAD = """from typing import Dict, List, Optional

import powderfit


def use(model: powderfit.Model, measured: powderfit.Spectrum, result: powderfit.FitResult) -> None:
"""


def mypy(args, tmp_path, package):
    """mypy's errors with the project's settings, the package found as a user's
    program finds it (on the path, through its py.typed marker)."""
    env = dict(os.environ, PYTHONPATH=str(package.parent))
    env.pop("MYPYPATH", None)
    run = subprocess.run([sys.executable, "-m", "mypy", "--config-file", str(ROOT / "pyproject.toml"),
                          "--cache-dir", str(tmp_path / "cache"), "--no-error-summary", *args],
                         env=env, cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert run.returncode in (0, 1), run.stderr  # 2: mypy did not run
    return [line for line in run.stdout.splitlines() if ": error:" in line]


def test_mypy_checks_the_package_and_a_users_code_against_it(tmp_path):
    pytest.importorskip("mypy", reason="mypy is not installed (Debian: python3-mypy)")
    package = pathlib.Path(powderfit.__file__).parent
    in_package = mypy([str(package)], tmp_path, package)
    assert in_package == [], "\n".join(in_package)
    snippet = tmp_path / "use.py"
    snippet.write_text(HEAD + "".join(f"    {code}\n" for code, _, _ in USES))
    first = HEAD.count("\n") + 1
    errors = mypy([snippet.name], tmp_path, package)
    for k, (code, want, reason) in enumerate(USES):
        said = [e for e in errors if e.startswith(f"{snippet.name}:{first + k}:")]
        if want is None:
            assert said == [], f"{reason}: {code}\n" + "\n".join(said)
        else:
            assert any(want in e for e in said), f"{reason}: {code}\n" + "\n".join(errors)
    assert len(errors) == sum(1 for _, want, _ in USES if want), "\n".join(errors)  # none elsewhere


# The attributes declared on the views (for type checkers; the library serves
# them) are the library's parameters: one the library adds is seen here.
def test_declared_attributes_are_the_librarys_parameters():
    cases = [
        (powderfit.Species, powderfit.SpeciesFitFlags, powderfit.SPECIES_PARAMETERS),
        (powderfit.Nucleus, powderfit.NucleusFitFlags, powderfit.NUCLEUS_PARAMETERS),
    ]
    for view, flags, names in cases:
        assert set(flags.__annotations__) == set(names), flags.__name__
        for name in names:
            assert getattr(view, name).__doc__, (view.__name__, name)


# Every result record is frozen and reads back from pickle and copy; records of
# plain values compare by value, records holding arrays or models by identity.
def test_result_records_are_frozen_and_read_back(tmp_path, examples):
    model = powderfit.read_parameters("nitroxide_baseline.par")
    model.max_iterations, model.restarts = 40, 0
    fit = model.fit(powderfit.load_spectrum("nitroxide_baseline.txt", grid=model), seed=3,
                    **powderfit.read_fit_options("nitroxide_baseline.toml"))
    joint = powderfit.read_model(noisy_model(tmp_path)).fit(seed=2)
    records = [  # (record, compared by value)
        (fit, False), (fit.parameters[0], True), (fit.linear[0], True), (fit.baseline, True),
        (joint, False), (joint.parameters[0], True), (joint.tied[0], True), (joint.linear[0], True),
        (joint.spectra[0], False), (powderfit.read_model(tmp_path / "truth.toml").simulate()[0], False),
    ]
    for record, by_value in records:
        kind = type(record).__name__
        assert dataclasses.is_dataclass(record), kind
        first = dataclasses.fields(record)[0].name
        with pytest.raises(dataclasses.FrozenInstanceError):
            setattr(record, first, None)
        for back in (pickle.loads(pickle.dumps(record)), copy.deepcopy(record)):
            assert repr(back) == repr(record), kind
            assert (back == record) is by_value, kind
            if hasattr(record, "to_json"):
                assert back.to_json() == record.to_json(), kind
    # The records that were tuples unpack, index and print as those did.
    name, value, stderr, ci95 = fit.linear[0]
    assert (name, value, stderr, ci95) == (fit.linear[0].name, fit.linear[0].value, fit.linear[0].stderr,
                                           fit.linear[0].ci95)
    assert joint.parameters[0][0] == "R.g_perp" and len(joint.tied[0]) == 4
    assert repr(fit.linear[0]).startswith("LinearTerm(name='scale', value=")
    # They answer _fields and _asdict() as those tuples did: the tuples' field
    # names in their order, and a dict json writes; they equal no tuple.
    tuple_like = [  # (record, the tuple's field names, why)
        (fit.linear[0], ("name", "value", "stderr", "ci95"), "a fit's linear term"),
        (joint.parameters[0], ("path", "start", "value", "stderr", "ci95"), "a model file's fitted parameter"),
        (joint.tied[0], ("path", "expression", "value", "stderr"), "a tied parameter"),
        (joint.linear[0], ("spectrum", "name", "value", "stderr"), "a spectrum's solved term"),
    ]
    for record, names, why in tuple_like:
        assert type(record)._fields == record._fields == names, why
        as_dict = record._asdict()
        assert list(as_dict) == list(names), why
        assert all(as_dict[name] is getattr(record, name) for name in names), why
        assert json.loads(json.dumps(as_dict))[names[0]] == getattr(record, names[0]), why
        assert record != tuple(record), why
