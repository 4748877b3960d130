"""powderfit: simulation and fitting of EPR powder spectra.

The same engine as the console program ``powderfit``: a model read from a
parameter file (or built here) simulates to the very bits the console program
writes, and fits the parameters flagged for fitting to a measured spectrum by
the same downhill simplex with random restarts.

Spectra are NumPy ``float32`` arrays.  Species and nuclei are numbered from 0
here (``model.species[0].nuclei[0]``); the parameter file and the results
document number them from 1.

Examples
--------
>>> import powderfit
>>> model = powderfit.read_parameters("examples/bes3t/fit.par")
>>> measured = powderfit.load_spectrum("examples/bes3t/nitroxide.DSC", grid=model)
>>> result = model.fit(measured, seed=7)
>>> for p in result.parameters:
...     print(p.name, p.value, p.stderr)
>>> result.model.write("fitted.par")

Errors of the library become Python exceptions carrying the program's message:
``OSError`` (or its subclasses such as ``FileNotFoundError``) for a file that
cannot be opened or written, ``ValueError`` for malformed contents and refused
values, and ``StopError`` (a ``ValueError``) for the program's error stop.  An
argument of the wrong kind (a string for a number) is a ``TypeError``.

Models, species, spectra and fit results can be pickled and deep-copied (a
process pool sends them so); a pickled model reads back with every value, its
file's titles and its measured spectrum.
"""

from . import _core
from .batch import FitManyRow, _row_seed, fit_many  # noqa: F401  (_row_seed: a row's seed, for the tests)
from .errors import FrequencyWarning, StopError
from .loading import load_spectrum
from .model import (NUCLEUS_PARAMETERS, SPECIES_PARAMETERS, FitFlags, Model, Nucleus, NucleusFitFlags, Species,
                    SpeciesFitFlags, read_parameters)
from .modelfile import ModelFile, SimulatedSpectrum, read_model
from .modelfit import FitParameter, FitSpectrum, LinearParameter, ModelFitResult, TiedParameter
from .options import read_fit_options
from .results import Baseline, FitResult, LinearTerm, Parameter
from .spectrum import Spectrum
from .tables import results_table

# The modules: model.py (the model and its views), spectrum.py and loading.py
# (spectra and measured files), options.py (fit options), results.py (what a
# fit finds), batch.py (fit_many), modelfile.py and modelfit.py (model files
# and their joint fit), tables.py and plotting.py (tables and figures),
# errors.py, and the compiled part _core.

__all__ = [
    "Model",
    "Species",
    "Nucleus",
    "FitFlags",
    "SpeciesFitFlags",
    "NucleusFitFlags",
    "Spectrum",
    "FitResult",
    "Parameter",
    "LinearTerm",
    "Baseline",
    "StopError",
    "FrequencyWarning",
    "read_parameters",
    "read_model",
    "ModelFitResult",
    "FitParameter",
    "TiedParameter",
    "LinearParameter",
    "FitSpectrum",
    "results_table",
    "ModelFile",
    "SimulatedSpectrum",
    "load_spectrum",
    "read_fit_options",
    "fit_many",
    "FitManyRow",
    "SPECIES_PARAMETERS",
    "NUCLEUS_PARAMETERS",
]

__version__: str = _core.version
