"""The joint fit of a model file from Python: `read_model(path).fit(seed=...)`.

Every spectrum with a measured file takes part in one objective; the result
holds the fitted parameters (path, start, value, stderr, ci95), the tied ones
(path, expression, value, stderr), each spectrum's linear terms, the
correlation matrix, the warnings and every spectrum at the fitted values.
`to_json()` gives the results document the console program writes with
--results, byte for byte.
"""
import collections
import json

FitParameter = collections.namedtuple("FitParameter", "path start value stderr ci95")
TiedParameter = collections.namedtuple("TiedParameter", "path expression value stderr")
LinearParameter = collections.namedtuple("LinearParameter", "spectrum name value stderr")


class FitSpectrum:
    """One [[spectrum]] at the fitted values: `simulated` on the measured
    scale (scale, baseline and background applied), `measured` (None without
    a measured file), `residual` = measured - simulated, `masked`, `baseline`
    (the fitted baseline at each field; None without a measured file), and
    the points, final error, noise and reduced chi2 of the fit."""

    def __init__(self, name, field, simulated, measured, masked, baseline, summary):
        self.name = name
        self.field = field
        self.simulated = simulated
        self.measured = measured
        self.masked = masked
        self.baseline = baseline
        self.points = summary["points"]
        self.final_error = summary["final_error"]
        self.noise = summary["noise"]
        self.reduced_chi2 = summary["reduced_chi2"]

    @property
    def residual(self):
        return None if self.measured is None else self.measured - self.simulated

    def __repr__(self):
        return "FitSpectrum(%r, %d points, reduced chi2 %s)" % (self.name, self.points, self.reduced_chi2)


class ModelFitResult:
    """What `ModelFile.fit` gives; `error` is the objective's mean squared
    weighted residual (1 for a fit down to the noise)."""

    def __init__(self, core_result):
        text, spectra, fitted_model = core_result
        self._json = text
        doc = json.loads(text)
        fit = doc["fit"]
        self.seed = fit["seed"]
        self.evaluations = fit["evaluations"]
        self.method = fit["method"]
        self.error = fit["error"]
        self.parameters = [FitParameter(p["path"], p["start"], p["value"], p["stderr"],
                                        None if p["ci95"] is None else tuple(p["ci95"])) for p in fit["parameters"]]
        self.tied = [TiedParameter(t["path"], t["expression"], t["value"], t["stderr"]) for t in fit["tied"]]
        self.linear = [LinearParameter(l["spectrum"], l["name"], l["value"], l["stderr"]) for l in fit["linear"]]
        self.correlation = fit["correlation"]
        self.warnings = list(fit["warnings"])
        self.spectra = [FitSpectrum(*t, summary) for t, summary in zip(spectra, doc["spectra"])]
        self.fitted_model = fitted_model

    def __getitem__(self, path):
        """The value of a fitted or tied parameter by its path."""
        for p in self.parameters:
            if p.path == path:
                return p.value
        for t in self.tied:
            if t.path == path:
                return t.value
        raise KeyError(path)

    def to_json(self):
        return self._json

    def plot(self):
        """A matplotlib Figure: per spectrum the measured trace, the
        simulation, the baseline and (below) the residual."""
        from .plotting import plot_model_fit
        return plot_model_fit(self)

    def _repr_html_(self):
        from .tables import model_fit_html
        return model_fit_html(self)

    def __repr__(self):
        return "ModelFitResult(%d parameters, %d tied, error %.6g)" % (len(self.parameters), len(self.tied), self.error)
