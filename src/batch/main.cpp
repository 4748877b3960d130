// powderfit-batch: many fits from one manifest, on this machine or as a
// Slurm job array, and one table of their results.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cli.hpp"
#include "collect.hpp"
#include "commands.hpp"
#include "manifest.hpp"
#include "powderfit/output.hpp"

using namespace pf::batch;

namespace {

// The usage lines of the commands; the program's help is made of them.
const std::string kRunLine = "powderfit-batch run MANIFEST --out DIR [--jobs N] [--force]\n";
const std::string kSlurmLine =
    "powderfit-batch slurm MANIFEST --out DIR [--per-task K] [--force] [--dry-run] [SBATCH OPTIONS...]\n";
const std::string kCollectLine = "powderfit-batch collect DIR [--csv FILE]\n";
const std::string kRowLine = "powderfit-batch row MANIFEST ROW... --out DIR [--force] [--quiet] [--threads N]\n";
const std::string kAbout =
    "The manifest is a CSV file with the columns parfile, measured, seed (optional) and name (optional).\n"
    "Exit status: 0 every row succeeded, 1 a row failed, 2 a usage or manifest error, 130 interrupted.\n";
const std::string kHelp = "usage: " + kRunLine + "       " + kSlurmLine + "       " + kCollectLine + kAbout;

// The command line after the command word: the values of the options it
// gave; the parser keeps the file names and what slurm passes on.
struct Args {
    std::optional<std::string> out, jobs, perTask, csv, threads;
    bool force = false, dryRun = false, quiet = false;
};

pf::cli::Option value(const char* name, const char* what, std::optional<std::string>& to) {
    return {name, what, [&to](const std::string& v) { to = v; }};
}

pf::cli::Option flag(const char* name, bool& to) {
    return {name, "", [&to](const std::string&) { to = true; }};
}

// The commands and their options, writing into `a`.  run and slurm share one
// manifest, --out DIR and --force; row is what run and a Slurm task start.
pf::cli::Suite commands(Args& a) {
    auto manifestCommand = [&](const char* name, const std::string& line, std::vector<pf::cli::Option> own) {
        own.insert(own.begin(), {value("--out", "DIR", a.out), flag("--force", a.force)});
        return pf::cli::Command{name, "usage: " + line + kAbout, std::move(own), 1, 1, "manifest"};
    };
    pf::cli::Command slurm = manifestCommand("slurm", kSlurmLine, {value("--per-task", "K", a.perTask), flag("--dry-run", a.dryRun)});
    slurm.passThrough = true;
    pf::cli::Command row{"row",
                         "usage: " + kRowLine,
                         {value("--out", "DIR", a.out), flag("--force", a.force), flag("--quiet", a.quiet),
                          value("--threads", "N", a.threads)},
                         2,
                         SIZE_MAX,
                         "manifest or row number"};
    row.hidden = true;
    return {"powderfit-batch",
            kHelp,
            {manifestCommand("run", kRunLine, {value("--jobs", "N", a.jobs)}), std::move(slurm),
             {"collect", "usage: " + kCollectLine, {value("--csv", "FILE", a.csv)}, 1, 1, "output folder"}, std::move(row)}};
}

// A value the command line gave or left out that the parser cannot judge is a
// fault of the command line (pf::cli::UsageError): main prints the command's
// usage after it, as the parser does for its own faults.
long whole(const std::optional<std::string>& v, const char* opt, long lo, long hi, long fallback) {
    if (!v) return fallback;
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(v->c_str(), &end, 10);
    if (v->empty() || *end != '\0' || errno != 0 || n < lo || n > hi)
        throw pf::cli::UsageError(std::string(opt) + " expects a whole number from " + std::to_string(lo) + " to " +
                                  std::to_string(hi) + ", got \"" + *v + "\"");
    return n;
}

std::string need(const std::optional<std::string>& v, const char* what) {
    if (!v || v->empty()) throw pf::cli::UsageError(std::string("expected ") + what);
    return *v;
}

// Runs the command the line asked for, with its options in `a`.
int command(const pf::cli::Call& call, const Args& a) {
    const std::string& cmd = call.command->name;
    const std::vector<std::string>& files = call.files;
    if (cmd == "run" || cmd == "slurm") {
        auto common = [&](auto& o) {
            o.manifest = files[0];
            o.out = need(a.out, "--out DIR");
            o.force = a.force;
        };
        if (cmd == "run") {
            RunOptions o;
            common(o);
            o.jobs = static_cast<int>(whole(a.jobs, "--jobs", 1, 4096, 0));
            return runLocal(o);
        }
        SlurmOptions o;
        common(o);
        o.perTask = static_cast<int>(whole(a.perTask, "--per-task", 1, 1000000, 1));
        o.dryRun = a.dryRun;
        o.sbatchArgs = call.rest;
        return submitSlurm(o);
    }
    if (cmd == "collect") {
        const Table t = collectTable(files[0]);
        for (const std::string& w : t.warnings) std::cerr << "powderfit-batch: warning: " << w << '\n';
        if (a.csv) {
            powderfit::OutputFile f(*a.csv);
            f.raw(t.csv);
            f.commit();
        } else {
            std::cout << t.csv << std::flush;
            if (!std::cout) throw UsageError("standard output: write error");
        }
        std::cerr << "powderfit-batch: " << t.ok << " fits, " << t.failed << " failed\n";
        return kAllDone;
    }
    // row: one process of `run`, one Slurm task.
    RowOptions o;
    o.manifest = files[0];
    o.out = need(a.out, "--out DIR");
    o.force = a.force;
    o.quiet = a.quiet;
    o.threads = static_cast<int>(whole(a.threads, "--threads", 0, 1024, 1));
    for (std::size_t i = 1; i < files.size(); ++i)
        o.rows.push_back(static_cast<std::size_t>(whole(files[i], "a row number", 0, 1L << 40, 0)));
    return runRows(o);
}

}  // namespace

int main(int argc, char** argv) {
    Args a;
    const pf::cli::Suite program = commands(a);
    pf::cli::Call call;
    if (auto status = pf::cli::parse(program, {argv + 1, argv + argc}, call, std::cout, std::cerr)) return *status;
    try {
        return command(call, a);
    } catch (const pf::cli::UsageError& e) {
        std::cerr << "powderfit-batch: " << e.what() << '\n' << call.command->usage;
        return kUsage;
    } catch (const std::exception& e) {
        std::cerr << "powderfit-batch: " << e.what() << '\n';
        return kUsage;
    }
}
