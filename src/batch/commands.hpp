#pragma once
// The commands of powderfit-batch: run (a process per row on this machine),
// slurm (one Slurm job array), collect (one table) and the hidden row command
// that each process and each Slurm task runs.  Exit statuses: 0 every row
// succeeded, 1 one or more rows failed (or sbatch failed), 2 a usage or
// manifest error (nothing ran), 130 interrupted.
#include <string>
#include <vector>

namespace pf::batch {

enum Status { kAllDone = 0, kRowsFailed = 1, kUsage = 2, kInterrupted = 130 };

struct RunOptions {
    std::string manifest, out;
    int jobs = 0;  // 0: one per core
    bool force = false;
};
int runLocal(const RunOptions& o);

struct SlurmOptions {
    std::string manifest, out;
    int perTask = 1;
    bool force = false, dryRun = false;
    std::vector<std::string> sbatchArgs;  // passed to sbatch as they are
};
// The job script for these rows (0-based manifest indexes).
std::string jobScript(const std::string& self, const std::string& manifest, const std::string& out,
                      const std::vector<std::size_t>& rows, int perTask, bool force);
int submitSlurm(const SlurmOptions& o);

struct RowOptions {
    std::string manifest, out;
    std::vector<std::size_t> rows;  // 0-based
    bool force = false;
    bool quiet = false;  // no failure messages on standard error (the parent tells them)
    int threads = 1;
};
int runRows(const RowOptions& o);

// The path of this program, for the processes and job scripts it starts.
std::string selfPath();

}  // namespace pf::batch
