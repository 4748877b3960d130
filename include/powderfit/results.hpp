#pragma once
// The results file: what a run found, for scripts, batch tables and papers.
//
// One JSON document (format "powderfit-results", format_version 1) with the
// program and its version, the parameter file, the settings, every species
// parameter with its value and fit flag, the nuclei, the final spectral error
// (null without a measured spectrum) and, after a fit, the fit: seed,
// evaluations, the restart table, noise, reduced chi-square, every fitted
// parameter with start, value, standard deviation (null when undetermined)
// and 95 % interval, the correlation matrix and the warnings; after a fit
// with extras also the options used ("options"), the least-squares scale
// ("scale") and the baseline ("baseline": centre and half sweep of its field
// variable t, coefficients c0, c1, ...) and the same linear terms with
// their standard deviations ("linear_parameters": name, value, stderr,
// ci95); the correlation matrix then covers the fitted parameters followed
// by the linear terms.  Keys keep this
// order; single-precision values are written with the fewest digits that
// read back to the same value.  The same uncertainties can be printed on the
// console as a table.
#include <optional>
#include <string>

#include "powderfit/model.hpp"

namespace powderfit {

// The document as text (ends with a line break).
std::string resultsJson(const Model& model, const FitResult* fit, std::optional<double> finalError);
// Writes it beside the target and renames it over it.
void writeResults(const std::string& path, const Model& model, const FitResult* fit,
                  std::optional<double> finalError);
// The table of fitted parameters with sigma and 95 % interval, the noise, the
// reduced chi-square and the warnings, as console records.
void printUncertainties(const FitResult& fit, Console& con);

// The run's end as the console program and batch logs show it: after a fit,
// two blank records and " ****** FIT COMPLETED! ******"; with a measured
// spectrum, " Final spectral error = " and the error in 20 columns with 10
// decimals between blank records.
void printFitCompleted(Console& con);
void printFinalError(float error, Console& con);

}  // namespace powderfit
