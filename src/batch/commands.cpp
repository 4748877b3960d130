/*
 * Runs the rows of a manifest in one of three ways. runRows fits the given rows one after another
 * in this process. runLocal starts up to a given number of child processes of this same program,
 * each running the "row" command for one row, and reports their progress. submitSlurm writes a job
 * script and hands it to sbatch as a job array whose tasks also run the "row" command. A SIGINT or
 * SIGTERM sets a shared stop flag: runRows passes it to runRow, and runLocal passes it on to its
 * children as SIGTERM.
 */
#include "commands.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string_view>
#include <thread>

#include "manifest.hpp"
#include "row.hpp"
#include "powderfit/output.hpp"

// The current environment, passed to posix_spawn so child processes see the same variables.
extern char** environ;

namespace fs = std::filesystem;

namespace pf::batch {

namespace {

// The stop flag shared by the handler, runRows (passed to runRow) and the runLocal loop; once set
// it is never cleared.
std::atomic<bool> g_stop{false};
// The number of the last stopping signal received.
volatile sig_atomic_t g_signal = 0;

// Only stores values, as a signal handler may do; all other reaction happens where the flags are
// read.
extern "C" void onSignal(int sig) {
    g_signal = sig;
    g_stop.store(true);
}

// SIGINT and SIGTERM (Ctrl-C, a cancelled or timed-out Slurm task) end the
// work at the next evaluation; waits are interrupted rather than restarted.
void catchStops() {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    // Without SA_RESTART, a waitpid under way returns -1 with EINTR, so the runLocal loop gets
    // back to its stop check.
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

std::string clockText(double seconds) {
    // Rounds to the nearest second: 3725.4 gives 3725, printed "1:02:05"; 59.6 gives 60, printed
    // "1:00".
    const long s = static_cast<long>(seconds + 0.5);
    char b[32];
    if (s >= 3600) std::snprintf(b, sizeof b, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else std::snprintf(b, sizeof b, "%ld:%02ld", s / 60, s % 60);
    return b;
}

void makeFolder(const std::string& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    // An existing folder passes; the is_directory check also refuses a path that exists but is not
    // a folder.
    if (ec || !fs::is_directory(dir)) throw UsageError(dir + ": cannot create the output folder" + (ec ? ": " + ec.message() : ""));
}

// The rows still to do: all with force, else those without an up-to-date results file.
std::vector<std::size_t> pendingRows(const Manifest& m, const std::string& out, bool force) {
    std::vector<std::size_t> r;
    for (const Row& row : m.rows)
        if (force || !upToDate(m, row, out)) r.push_back(row.index);
    return r;
}

// The progress line on standard error: rewritten in place on a terminal, a
// line at most every few seconds otherwise.
class Progress {
public:
    Progress(std::size_t total, std::size_t skipped, std::size_t todo)
        : total_(total), skipped_(skipped), todo_(todo), tty_(isatty(2) == 1), start_(std::chrono::steady_clock::now()) {}
    // done and failed count only rows finished in this run; last forces a print and, on a
    // terminal, ends the line.
    void update(std::size_t done, std::size_t failed, bool last = false) {
        const double el = seconds();
        // A terminal redraws on every call; a log gets at most one line per five seconds.
        if (!tty_ && !last && el - shown_ < 5.0) return;
        shown_ = el;
        const std::size_t finished = done + failed;
        std::string line = "powderfit-batch: " + std::to_string(done + skipped_) + " done, " + std::to_string(failed) +
                           " failed, " + std::to_string(total_) + " total";
        if (skipped_ > 0) line += " (" + std::to_string(skipped_) + " up to date)";
        line += "; elapsed " + clockText(el);
        // Average time per finished row times the rows left: 4 rows finished in 60 s of 10 to do
        // gives 15 × 6 = 90 s, "1:30".
        if (finished > 0 && finished < todo_)
            line += ", about " + clockText(el / static_cast<double>(finished) * static_cast<double>(todo_ - finished)) +
                    " remaining";
        // Carriage return then erase-to-end-of-line, so the new text replaces the old progress
        // line.
        if (tty_) std::cerr << "\r\033[K" << line << (last ? "\n" : "") << std::flush;
        else std::cerr << line << '\n' << std::flush;
    }
    void note(const std::string& text) {
        if (tty_) std::cerr << "\r\033[K";
        std::cerr << text << '\n' << std::flush;
        // Resetting shown_ makes the next update print even on a log, so the progress follows the
        // note.
        shown_ = -1e9;
    }

private:
    double seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }
    std::size_t total_, skipped_, todo_;
    bool tty_;
    std::chrono::steady_clock::time_point start_;
    // Far in the past, so the first update always prints.
    double shown_ = -1e9;
};

pid_t spawn(const std::vector<std::string>& args, bool searchPath) {
    std::vector<char*> argv;
    // The pointers refer into args, which outlives the spawn call.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp looks the program up in PATH; posix_spawn needs a path. Both return an error
    // number instead of setting errno.
    const int rc = searchPath ? posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ)
                              : posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (rc != 0) throw UsageError(args[0] + ": cannot start it: " + std::strerror(rc));
    return pid;
}

// The message of a failure record ("" when it cannot be read).
std::string failureMessage(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Parses without exceptions; an unreadable or non-JSON file gives a discarded value, which is
    // no object, so "".
    const auto doc = nlohmann::json::parse(in, nullptr, false);
    return doc.is_object() && doc.contains("message") && doc["message"].is_string() ? doc["message"].get<std::string>()
                                                                                    : "";
}

std::string describeEnd(int status) {
    if (WIFSIGNALED(status))
        return "the row's process was ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
               strsignal(WTERMSIG(status)) + ")";
    return "the row's process ended with status " + std::to_string(WEXITSTATUS(status)) + " without a record";
}

}  // namespace

std::string selfPath() {
    std::error_code ec;
    // Linux-specific: the link names the running executable, which the children and the job script
    // start again.
    const fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) throw UsageError("cannot find this program's own path: " + ec.message());
    return p.string();
}

int runRows(const RowOptions& o) {
    catchStops();
    const Manifest m = readManifest(o.manifest);
    makeFolder(o.out);
    // Every index is checked before any row is run, so a bad index starts no work.
    for (std::size_t i : o.rows)
        if (i >= m.rows.size())
            throw UsageError(o.manifest + ": has " + std::to_string(m.rows.size()) + " rows; there is no row " +
                             std::to_string(i));
    removeTemporaries(m, o.rows, o.out);  // a task's rows are its own: no other process writes them
    int status = kAllDone;
    for (std::size_t i : o.rows) {
        const Row& row = m.rows[i];
        if (!o.force && upToDate(m, row, o.out)) continue;
        const RowOutcome r = runRow(m, row, o.out, o.threads, &g_stop);
        // Returns at once; rows not yet done stay pending for a later run.
        if (r.interrupted || g_stop.load()) return kInterrupted;
        if (!r.ok) {
            if (!o.quiet) std::cerr << "powderfit-batch: " << row.name << ": " << r.message << '\n';
            // Goes on with the remaining rows; the failure only changes the exit status.
            status = kRowsFailed;
        }
    }
    return status;
}

int runLocal(const RunOptions& o) {
    const Manifest m = readManifest(o.manifest);
    checkOutputs(m, o.out);
    makeFolder(o.out);
    std::vector<std::size_t> all(m.rows.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    removeTemporaries(m, all, o.out);  // of a killed run; no row is running yet
    const std::vector<std::size_t> todo = pendingRows(m, o.out, o.force);
    // hardware_concurrency may return 0; the max makes at least one job.
    int jobs = o.jobs > 0 ? o.jobs : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    catchStops();
    const std::string self = selfPath();
    Progress progress(m.rows.size(), m.rows.size() - todo.size(), todo.size());
    std::map<pid_t, std::size_t> running;
    std::size_t next = 0, done = 0, failed = 0;
    bool stopping = false;
    progress.update(0, 0);
    while (next < todo.size() || !running.empty()) {
        if (g_stop.load() && !stopping) {
            stopping = true;  // no new rows; the running ones end at their next evaluation
            // Each child runs runRows, which catches SIGTERM and stops at its next evaluation.
            for (const auto& [pid, i] : running) kill(pid, SIGTERM);
        }
        while (!stopping && next < todo.size() && static_cast<int>(running.size()) < jobs) {
            const Row& row = m.rows[todo[next++]];
            // --force because this process already chose the row as pending, --quiet so the child
            // does not print over the progress line, one thread since the parallelism is across
            // processes.
            const pid_t pid = spawn({self, "row", m.path, "--out", o.out, "--force", "--quiet", "--threads", "1",
                                     std::to_string(row.index)},
                                    false);
            running[pid] = row.index;
        }
        // Reached when stopping with no child left, while rows not started remain.
        if (running.empty()) break;
        int st = 0;
        // Waits for any child; a signal makes it return EINTR and the loop rechecks the stop flag.
        const pid_t pid = waitpid(-1, &st, 0);
        if (pid < 0) {
            if (errno == EINTR) continue;
            throw UsageError(std::string("waiting for a row's process: ") + std::strerror(errno));
        }
        auto it = running.find(pid);
        // A pid not started by this loop is ignored.
        if (it == running.end()) continue;
        const Row& row = m.rows[it->second];
        running.erase(it);
        if (WIFEXITED(st) && WEXITSTATUS(st) == kAllDone) {
            ++done;
        } else if (stopping) {
            continue;  // interrupted: the row is done again next time
        } else {
            ++failed;
            // The child wrote the record; its message is told here, clear of the progress line.
            std::string why = WIFEXITED(st) && WEXITSTATUS(st) == kRowsFailed ? failureMessage(errorPath(o.out, row)) : "";
            if (why.empty()) {  // no record, or none that tells why: this one does
                why = describeEnd(st);
                try {
                    // A failure to write the record is ignored, so one bad row cannot end the
                    // whole run.
                    writeFailure(m, row, o.out, why);
                } catch (const std::exception&) {
                }
            }
            progress.note("powderfit-batch: " + row.name + ": " + why);
        }
        progress.update(done, failed);
    }
    progress.update(done, failed, true);
    if (stopping) {
        std::cerr << "powderfit-batch: interrupted; run the same command again to do the remaining rows\n";
        return kInterrupted;
    }
    // Rows interrupted are neither done nor failed; only failures change the status.
    return failed > 0 ? kRowsFailed : kAllDone;
}

namespace {

// True when an sbatch argument sets the job array, in any spelling sbatch
// takes: --array, --array=R, an abbreviation (--arr=R), -a R, -aR, and -a
// after flags in one word (-Ha0-9).  Short options that take a value end the
// word's options; the letters of unknown ones are taken for flags, so a
// doubtful word is refused rather than passed on.
bool setsArray(const std::string& a) {
    if (a.rfind("--", 0) == 0) {
        // The name before any '=': "--arr=3" gives "arr", a prefix of "array", so true; "--" or
        // "--=x" gives an empty name, so false.
        const std::string name = a.substr(2, a.find('=') - 2);
        return !name.empty() && std::string_view("array").starts_with(name);
    }
    if (a.size() < 2 || a[0] != '-') return false;
    // Short options that take a value; any letter after one of them is that value.
    static const std::string kTakesValue = "ABcCdDeFGiJLmMnNopqStwx";
    for (std::size_t k = 1; k < a.size(); ++k) {
        // "-Ha0-9": H is not in the list, so the next letter 'a' is the array option. In "-Jarray"
        // J takes the rest as its value.
        if (a[k] == 'a') return true;
        if (kTakesValue.find(a[k]) != std::string::npos) return false;
    }
    return false;
}

std::string shellQuoted(const std::string& s) {
    std::string r = "'";
    // A quote becomes '\'' (close, escaped quote, reopen): it's gives 'it'\''s'.
    for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

}  // namespace

std::string jobScript(const std::string& self, const std::string& manifest, const std::string& out,
                      const std::vector<std::size_t>& rows, int perTask, bool force) {
    std::string s = "#!/bin/bash\n";
    s += "# powderfit-batch job array: task i fits the manifest rows ROWS[i*K] .. ROWS[i*K+K-1]\n";
    s += "# (0-based), each with the same per-row code as a local run.\n";
    s += "set -u\n";
    s += "ROWS=(";
    // Twenty indices per script line.
    for (std::size_t k = 0; k < rows.size(); ++k) s += (k % 20 == 0 ? "\n  " : " ") + std::to_string(rows[k]);
    s += "\n)\n";
    s += "K=" + std::to_string(perTask) + "\n";
    // Task i takes the slice ROWS[first..first+K-1]; the last task may get fewer: 45 rows with K =
    // 10 give task 4 the rows from position 40, five of them.
    s += "first=$(( SLURM_ARRAY_TASK_ID * K ))\n";
    // exec replaces the shell with the row command, so its exit status is the task's. Threads come
    // from the Slurm allocation, 1 when unset.
    s += "exec " + shellQuoted(self) + " row " + shellQuoted(manifest) + " --out " + shellQuoted(out) +
         (force ? " --force" : "") + " --threads \"${SLURM_CPUS_PER_TASK:-1}\" \"${ROWS[@]:first:K}\"\n";
    return s;
}

int submitSlurm(const SlurmOptions& o) {
    for (const std::string& a : o.sbatchArgs) {
        if (a.find_first_of("\r\n") != std::string::npos)
            throw UsageError("an sbatch option holds a line break: " + a);
        if (setsArray(a))
            throw UsageError("--array is set by powderfit-batch (one task per row or per --per-task rows), got " + a);
    }
    const Manifest m = readManifest(o.manifest);
    // Absolute and normalized, because it is written into the script and the --output pattern,
    // which run in the job's working directory.
    const std::string out = fs::absolute(o.out).lexically_normal().string();
    const std::string scriptPath = (fs::path(out) / "powderfit-batch.sbatch").string();
    // The job script is checked together with the row outputs.
    checkOutputs(m, out, {{scriptPath, "the job script"}});
    for (const std::string* p : {&m.path, &out})
        if (p->find_first_of("\r\n") != std::string::npos) throw UsageError(*p + ": a path holds a line break");
    const std::vector<std::size_t> todo = pendingRows(m, out, o.force);
    if (todo.empty()) {
        std::cerr << "powderfit-batch: all " << m.rows.size() << " rows are up to date; nothing to submit\n";
        return kAllDone;
    }
    // Rounded-up division: 45 rows with 10 per task give (45 + 9) / 10 = 5 tasks, indices 0-4.
    const std::size_t tasks = (todo.size() + static_cast<std::size_t>(o.perTask) - 1) / static_cast<std::size_t>(o.perTask);
    const std::string script = jobScript(selfPath(), m.path, out, todo, o.perTask, o.force);
    std::vector<std::string> argv = {"sbatch", "--array=0-" + std::to_string(tasks - 1), "--job-name=powderfit-batch",
                                     "--output=" + (fs::path(out) / "slurm-%A_%a.out").string()};
    argv.insert(argv.end(), o.sbatchArgs.begin(), o.sbatchArgs.end());
    argv.push_back(scriptPath);
    // A dry run prints the script on standard output and the command on standard error, and writes
    // nothing.
    if (o.dryRun) {
        std::cout << script << std::flush;
        std::string cmd;
        for (const std::string& a : argv) {
            if (!cmd.empty()) cmd += ' ';
            cmd += shellQuoted(a);
        }
        std::cerr << "powderfit-batch: " << todo.size() << " of " << m.rows.size() << " rows in " << tasks
                  << " tasks; would write " << scriptPath << " and run: " << cmd << '\n';
        return kAllDone;
    }
    makeFolder(out);
    {
        // The script must be in place before sbatch reads it.
        powderfit::OutputFile f(scriptPath);
        f.raw(script);
        f.commit();
    }
    std::cerr << "powderfit-batch: submitting " << todo.size() << " of " << m.rows.size() << " rows as " << tasks
              << " array tasks\n";
    const pid_t pid = spawn(argv, true);
    int st = 0;
    // Retries the wait when a signal interrupts it.
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) throw UsageError(std::string("waiting for sbatch: ") + std::strerror(errno));
    }
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return kAllDone;
    std::cerr << "powderfit-batch: sbatch " << (WIFEXITED(st) ? "ended with status " + std::to_string(WEXITSTATUS(st))
                                                             : "was ended by a signal")
              << (tasks > 1000 ? " (a cluster may limit job arrays to 1000 tasks: use --per-task)" : "") << '\n';
    return kRowsFailed;
}

}  // namespace pf::batch
