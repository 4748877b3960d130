#pragma once
// The console program's run of a model file: every spectrum simulated, a
// short summary per spectrum, and on request the results document and the
// simulation CSV.  A model with a [vary] table and measured files is fitted
// instead (all its measured spectra together) and the run prints the fit's
// table: per spectrum its points, error, noise and reduced chi2, per
// parameter its start, value +- sigma and 95 % interval, the tied ones and
// the linear terms.  Also the conversion of a parameter file into a model
// file (--write-model).
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "powderfit/console.hpp"
#include "powderfit/modelfile.hpp"

namespace pf {

struct ModelRunOptions {
    std::string results;     // --results FILE.json
    std::string simulation;  // --simulation FILE.csv
    std::string writeModel;  // --write-model FILE.toml: the model written back
    std::optional<std::uint32_t> seed;  // --seed N, for the fit (else [fit] seed, else 1)
};

// Runs MODEL.toml; returns the exit status (0, or EXIT_TEXTERROR after a
// message on `con` for a file that cannot be read or written).
int runModelFile(const std::string& path, powderfit::Console& con, const ModelRunOptions& opts, std::ostream& err = std::cerr);

// The simulation CSV of a model file's run (header spectrum,field,simulated,
// measured,residual,masked), written beside `target` and renamed.
void writeModelCsv(const std::string& target, const std::vector<powderfit::SpectrumFit>& spectra);
// The fit's table on `con` (spectra, parameters, tied, linear terms) and its
// warnings, also on `err` as "powderfit: warning: PATH: ...".
void printModelFit(const powderfit::ModelFit& f, const std::string& path, powderfit::Console& con, std::ostream& err);

// Writes the model of parameter file `parfile` to `target` and says so on
// `con`; the same statuses.
int writeModelOfParameterFile(const std::string& parfile, const std::string& target, powderfit::Console& con,
                              std::ostream& err = std::cerr);

}  // namespace pf
