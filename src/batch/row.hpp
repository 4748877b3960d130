#pragma once
// One row of a batch: read the parameter file, bring the measured spectrum
// onto its field axis as the console program and Python do
// (Model::loadMeasuredFile), fit single-threaded with the row's seed, and write
// DIR/NAME_prt.txt (the printout), DIR/NAME.log (the console lines),
// DIR/NAME_sim.txt and, last, DIR/NAME.json (the results file with a "batch"
// member naming the row).  Every file is written beside its target and
// renamed, so an interrupted row leaves no half-written file, and the results
// file exists only when the row's other files are complete.  A row that fails
// leaves DIR/NAME.error.json with its message instead.  Both `run` (a process
// per row) and each Slurm task call this same code.
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "manifest.hpp"

namespace pf::batch {

std::string resultsPath(const std::string& dir, const Row& row);  // DIR/NAME.json
std::string errorPath(const std::string& dir, const Row& row);    // DIR/NAME.error.json
// Every file the row may write: NAME.log, NAME_prt.txt, NAME_sim.txt, NAME.json, NAME.error.json.
std::vector<std::string> outputPaths(const std::string& dir, const Row& row);

// Refuses, before any row runs, a manifest whose rows would write over an
// input (a row's parameter, measured or options file, the manifest itself) or
// over another row's file: a UsageError "MANIFEST:LINE: ..." naming both.
// Names are compared by where they lead (links followed, hard links found).
// `extra` are further files the command writes in DIR, with what they are
// (the job script).
void checkOutputs(const Manifest& m, const std::string& dir,
                  const std::vector<std::pair<std::string, std::string>>& extra = {});

// Removes the temporary files that a killed process left beside the files of
// these rows (0-based) in DIR.
void removeTemporaries(const Manifest& m, const std::vector<std::size_t>& rows, const std::string& dir);

// True when the row's results file exists, is newer than the row's parameter
// file and measured file, and was made from the same manifest, files and seed
// (rows added to a manifest leave the others done).
bool upToDate(const Manifest& m, const Row& row, const std::string& dir);

struct RowOutcome {
    bool ok = false;
    bool interrupted = false;  // stopped by `stop`: nothing written
    std::string message;       // why the row failed
};

// Runs the row with `threads` simulation threads (0: one per core).  When
// `stop` becomes true (a signal) the fit ends at its next evaluation and the
// row leaves no files.
RowOutcome runRow(const Manifest& m, const Row& row, const std::string& dir, int threads,
                  const std::atomic<bool>* stop = nullptr);

// Writes the failure record of a row (also used by `run` when a row's process
// dies without writing one).
void writeFailure(const Manifest& m, const Row& row, const std::string& dir, const std::string& message);

}  // namespace pf::batch
