#pragma once
// A manifest row that names a model file (".toml") in its parfile column: the
// model's joint fit of every spectrum it names (ModelFile::fit) with the
// row's seed, written like a parameter-file row: DIR/NAME.log (the fit's
// table), DIR/NAME_sim.csv (the simulation CSV of the console program's
// --simulation) and last DIR/NAME.json (the model-file results document with
// the "batch" member naming the row); a failure leaves DIR/NAME.error.json.
// The files a model reads (measured and background traces) are inputs of the
// row as the parameter and measured files of other rows are.
#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "manifest.hpp"
#include "row.hpp"
#include "powderfit/output.hpp"

namespace pf::batch {

// The files the row's model reads besides itself, by the names they are read
// under; empty for a parameter-file row or a model that cannot be read (the
// row then fails with the reader's message).
std::vector<std::string> modelInputs(const Row& row);

RowOutcome runModelRow(const Manifest& m, const Row& row, const std::string& dir, const std::atomic<bool>* stop);

// The "batch" member of a row's records, and a record written beside its
// target and renamed (row.cpp).
nlohmann::ordered_json rowJson(const Manifest& m, const Row& row);
void writeJson(const std::string& path, const nlohmann::ordered_json& doc);
// The end of a row that failed with `message`: its log committed and its
// failure record written, unless `stop` asks for nothing to be left.
RowOutcome endFailedRow(const Manifest& m, const Row& row, const std::string& dir, powderfit::OutputFile* log, std::string message,
                        const std::atomic<bool>* stop);

}  // namespace pf::batch
