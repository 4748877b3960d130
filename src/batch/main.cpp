// powderfit-batch: many fits from one manifest, on this machine or as a
// Slurm job array, and one table of their results.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "collect.hpp"
#include "commands.hpp"
#include "manifest.hpp"
#include "powderfit/output.hpp"

using namespace pf::batch;

namespace {

const char* const kHelp =
    "usage: powderfit-batch run MANIFEST --out DIR [--jobs N] [--force]\n"
    "       powderfit-batch slurm MANIFEST --out DIR [--per-task K] [--force] [--dry-run] [SBATCH OPTIONS...]\n"
    "       powderfit-batch collect DIR [--csv FILE]\n"
    "The manifest is a CSV file with the columns parfile, measured, seed (optional) and name (optional).\n"
    "Exit status: 0 every row succeeded, 1 a row failed, 2 a usage or manifest error, 130 interrupted.\n";

// The command line after the command word: options known to the command,
// positional arguments, and (for slurm) everything after the known options.
struct Args {
    std::vector<std::string> positional;
    std::vector<std::string> rest;
    std::optional<std::string> out, jobs, perTask, csv, threads;
    bool force = false, dryRun = false, quiet = false;
};

// Every option of the commands and where it goes: a value or a flag.  Each
// command accepts the names it lists.
struct Option {
    const char* name;
    std::optional<std::string> Args::*value;
    bool Args::*flag;
};
const Option kOptions[] = {
    {"--out", &Args::out, nullptr},
    {"--jobs", &Args::jobs, nullptr},
    {"--per-task", &Args::perTask, nullptr},
    {"--csv", &Args::csv, nullptr},
    {"--threads", &Args::threads, nullptr},
    {"--force", nullptr, &Args::force},
    {"--dry-run", nullptr, &Args::dryRun},
    {"--quiet", nullptr, &Args::quiet},
};

Args parse(const std::vector<std::string>& a, const std::vector<std::string>& known, bool passRest) {
    Args r;
    auto lookUp = [&](const std::string& o) -> const Option* {
        const auto it = std::find_if(std::begin(kOptions), std::end(kOptions), [&](const Option& k) { return o == k.name; });
        const bool ok = it != std::end(kOptions) && std::find(known.begin(), known.end(), o) != known.end();
        return ok ? &*it : nullptr;
    };
    for (std::size_t i = 0; i < a.size(); ++i) {
        std::string opt = a[i], value;
        const bool option = opt.size() > 1 && opt[0] == '-';
        if (!option) {
            r.positional.push_back(opt);
            continue;
        }
        bool inlineValue = false;
        if (const auto eq = opt.find('='); opt.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = opt.substr(eq + 1);
            opt = opt.substr(0, eq);
            inlineValue = true;
        }
        if (opt == "--" && passRest) {
            r.rest.assign(a.begin() + static_cast<long>(i) + 1, a.end());
            break;
        }
        const Option* o = lookUp(opt);
        if (!o) {
            if (passRest) {
                r.rest.assign(a.begin() + static_cast<long>(i), a.end());
                break;
            }
            throw UsageError("unknown option " + a[i]);
        }
        if (o->flag) {
            if (inlineValue) throw UsageError(opt + " takes no value");
            r.*(o->flag) = true;
            continue;
        }
        if (!inlineValue) {
            if (i + 1 >= a.size()) throw UsageError(opt + " needs a value");
            value = a[++i];
        }
        r.*(o->value) = value;
    }
    return r;
}

long whole(const std::optional<std::string>& v, const char* opt, long lo, long hi, long fallback) {
    if (!v) return fallback;
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(v->c_str(), &end, 10);
    if (v->empty() || *end != '\0' || errno != 0 || n < lo || n > hi)
        throw UsageError(std::string(opt) + " expects a whole number from " + std::to_string(lo) + " to " +
                         std::to_string(hi) + ", got \"" + *v + "\"");
    return n;
}

std::string need(const std::optional<std::string>& v, const char* what) {
    if (!v || v->empty()) throw UsageError(std::string("expected ") + what);
    return *v;
}

void onePositional(const Args& a, const char* what) {
    if (a.positional.size() != 1)
        throw UsageError(std::string("expected one ") + what + (a.positional.empty() ? "" : ", got " + std::to_string(a.positional.size()) + " arguments"));
}

// What run and slurm share: one manifest, --out DIR and --force, besides
// the command's own options.
template <class Options>
Args manifestCommand(const std::vector<std::string>& args, std::vector<std::string> own, bool passRest, Options& o) {
    own.insert(own.end(), {"--out", "--force"});
    Args a = parse(args, own, passRest);
    onePositional(a, "manifest");
    o.manifest = a.positional[0];
    o.out = need(a.out, "--out DIR");
    o.force = a.force;
    return a;
}

int command(const std::vector<std::string>& args) {
    const std::string cmd = args[0];
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (cmd == "run") {
        RunOptions o;
        const Args a = manifestCommand(rest, {"--jobs"}, false, o);
        o.jobs = static_cast<int>(whole(a.jobs, "--jobs", 1, 4096, 0));
        return runLocal(o);
    }
    if (cmd == "slurm") {
        SlurmOptions o;
        const Args a = manifestCommand(rest, {"--per-task", "--dry-run"}, true, o);
        o.perTask = static_cast<int>(whole(a.perTask, "--per-task", 1, 1000000, 1));
        o.dryRun = a.dryRun;
        o.sbatchArgs = a.rest;
        return submitSlurm(o);
    }
    if (cmd == "collect") {
        const Args a = parse(rest, {"--csv"}, false);
        onePositional(a, "output folder");
        const Table t = collectTable(a.positional[0]);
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
    if (cmd == "row") {  // one process of `run`, one Slurm task
        const Args a = parse(rest, {"--out", "--force", "--quiet", "--threads"}, false);
        if (a.positional.size() < 2) throw UsageError("row: expected a manifest and row numbers");
        RowOptions o;
        o.manifest = a.positional[0];
        o.out = need(a.out, "--out DIR");
        o.force = a.force;
        o.quiet = a.quiet;
        o.threads = static_cast<int>(whole(a.threads, "--threads", 0, 1024, 1));
        for (std::size_t i = 1; i < a.positional.size(); ++i)
            o.rows.push_back(static_cast<std::size_t>(whole(a.positional[i], "a row number", 0, 1L << 40, 0)));
        return runRows(o);
    }
    throw UsageError("unknown command \"" + cmd + "\" (run, slurm or collect)");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::cerr << kHelp;
        return kUsage;
    }
    if (args[0] == "--help" || args[0] == "-h") {
        std::cout << kHelp;
        return 0;
    }
    if (args[0] == "--version") {
        std::cout << "powderfit-batch " << POWDERFIT_VERSION << '\n';
        return 0;
    }
    try {
        return command(args);
    } catch (const std::exception& e) {
        std::cerr << "powderfit-batch: " << e.what() << '\n';
        if (dynamic_cast<const UsageError*>(&e) && std::strncmp(e.what(), "unknown", 7) == 0) std::cerr << kHelp;
        return kUsage;
    }
}
