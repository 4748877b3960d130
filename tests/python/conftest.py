import os
import pathlib
import shutil

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = pathlib.Path(os.environ.get("POWDERFIT_EXAMPLES", ROOT / "examples"))
GOLDEN = ROOT / "tests" / "golden"


def console_binary():
    """The console program of the same build, when the test run names it."""
    path = os.environ.get("POWDERFIT_BINARY")
    return path if path and os.access(path, os.X_OK) else None


def fixed3(v):
    """A value as the simulation file writes it: 3 decimals in 8 columns (or
    as many more as it needs), no sign on an all-zero result."""
    s = "%8.3f" % v
    if s.strip() == "-0.000":
        s = "%8.3f" % 0.0
    return s


@pytest.fixture
def examples(tmp_path, monkeypatch):
    """A scratch copy of examples/ as the current directory (the parameter
    files name their other files relative to it)."""
    work = tmp_path / "examples"
    shutil.copytree(EXAMPLES, work)
    monkeypatch.chdir(work)
    return work
