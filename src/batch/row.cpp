/*
 * Runs one parameter-file row and handles what surrounds every row. runRow sets up a Model,
 * optionally fits it, and writes the log, printout, simulation and results document; failures pass
 * to endFailedRow, which writes NAME.error.json. checkOutputs uses Places to refuse, before any
 * row runs, an output that would land on an input or on another output, also through links.
 * upToDate decides whether a row's results still match its inputs, and removeTemporaries clears
 * files left behind by unfinished writes. rowJson and writeJson are shared with model-file rows.
 */
#include "row.hpp"

#include "modelrow.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <unordered_map>

#include "powderfit/fit.hpp"
#include "powderfit/model.hpp"
#include "powderfit/results.hpp"
#include "powderfit/output.hpp"

namespace fs = std::filesystem;

namespace pf::batch {

namespace {

using Json = nlohmann::ordered_json;

// The program's file names hold at most 128 characters: the shorter of the
// absolute path and the path from the working folder.
std::string shortPath(const std::string& p, const char* what) {
    // ec is shared and not inspected: a failed current_path gives an empty folder,
    // lexically_relative then gives an empty path, and the absolute form is kept.
    std::error_code ec;
    const fs::path abs = fs::absolute(p, ec).lexically_normal();
    const fs::path rel = abs.lexically_relative(fs::current_path(ec));
    std::string s = abs.string();
    // The relative form wins only when shorter: "/data/batch/out/a_prt.txt" seen from
    // "/data/batch" becomes "out/a_prt.txt".
    if (!rel.empty() && rel.string().size() < s.size()) s = rel.string();
    if (s.size() > 128)
        throw UsageError(std::string("the ") + what + " path " + s +
                         " is longer than the 128 characters a file name may have here; use a shorter folder");
    return s;
}

}  // namespace

// row is stored 1-based; seed_given separates given seeds from name-derived ones; options and
// columns appear only when non-empty, and upToDate reads a missing options member as "".
Json rowJson(const Manifest& m, const Row& row) {
    Json b;
    b["name"] = row.name;
    b["manifest"] = m.path;
    b["row"] = row.index + 1;
    b["parfile"] = row.parfile;
    b["measured"] = row.measured;
    b["seed"] = row.effectiveSeed;
    b["seed_given"] = row.seed.has_value();
    if (!row.options.empty()) b["options"] = row.options;
    if (!row.columns.empty()) {
        Json c = Json::object();
        for (const auto& [header, value] : row.columns) c[header] = value;
        b["columns"] = c;
    }
    return b;
}

namespace {

// JSON text of a record.  Text that is not UTF-8 (a folder named in another
// encoding) is written with U+FFFD in place of each bad byte: a record is
// always written.
std::string jsonText(const Json& doc, int indent) { return doc.dump(indent, ' ', false, Json::error_handler_t::replace); }

}  // namespace

// The document is written beside its target and takes its place only at commit, so a throw before
// then leaves no partial NAME.json.
void writeJson(const std::string& path, const Json& doc) {
    powderfit::OutputFile f(path);
    f.raw(jsonText(doc, 2) + "\n");
    f.commit();
}

namespace {

// Errors are ignored: usually there is simply no such file.
void removeIfThere(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// Thrown inside runRow's try only to reach the catch that returns without committing the log or
// writing a failure record.
class Interrupted {};

}  // namespace

std::string resultsPath(const std::string& dir, const Row& row) { return (fs::path(dir) / (row.name + ".json")).string(); }
std::string errorPath(const std::string& dir, const Row& row) {
    return (fs::path(dir) / (row.name + ".error.json")).string();
}

// Every name a row can write; used both to detect collisions and to recognise a row's temporary
// files.
std::vector<std::string> outputPaths(const std::string& dir, const Row& row) {
    std::vector<std::string> r;
    for (const char* suffix : {".log", "_prt.txt", "_sim.txt", "_sim.csv", ".json", ".error.json"})
        r.push_back((fs::path(dir) / (row.name + suffix)).string());
    return r;
}

namespace {

// Where a name leads, as keys that two names of one file share: the path
// with the links of its folders and of the file itself followed (a link that
// leads nowhere yet included: a write would create its target), and, when the
// file exists, its device and inode, which also join hard links.
class Places {
public:
    // Records the file at `path` as `what`, unless it is known already:
    // then returns what it is known as (and records nothing).
    const std::string* claim(const std::string& path, const std::string& what) {
        // The name as given is looked up first, so a repeated name skips stat and the link walk.
        if (auto it = byName_.find(path); it != byName_.end()) return &what_[it->second];
        // A name sharing any key with an earlier entry is the same file, and that entry's label is
        // returned.
        const std::vector<std::string> ks = keys(path);
        for (const std::string& k : ks)
            if (auto it = byKey_.find(k); it != byKey_.end()) return &what_[it->second];
        what_.push_back(what);
        byName_.emplace(path, what_.size() - 1);
        for (const std::string& k : ks) byKey_.emplace(k, what_.size() - 1);
        return nullptr;
    }

private:
    // The folder with its links followed (once for each folder).
    const std::string& folder(const fs::path& f) {
        // weakly_canonical resolves the part of the path that exists, so an output folder not yet
        // created still resolves; on error the folder is used as written.
        auto [it, fresh] = folders_.emplace(f.string(), "");
        if (fresh) {
            std::error_code ec;
            const fs::path real = fs::weakly_canonical(f, ec);
            it->second = ec ? f.string() : real.string();
        }
        return it->second;
    }
    std::vector<std::string> keys(const std::string& path) {
        std::error_code ec;
        fs::path p = fs::absolute(path, ec).lexically_normal();
        // Each hop resolves the folders and then follows the last component if it is a link; a
        // relative target is taken from the link's own folder.
        for (int hops = 0; hops < 40; ++hops) {  // as many links as the kernel follows
            p = fs::path(folder(p.parent_path())) / p.filename();
            if (!fs::is_symlink(p, ec)) break;
            const fs::path to = fs::read_symlink(p, ec);
            if (ec) break;
            p = (to.is_absolute() ? to : p.parent_path() / to).lexically_normal();
        }
        // A file that does not exist has only the path key; stat follows links, so device and
        // inode name the final file and join hard links.
        std::vector<std::string> r = {"path " + p.string()};
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0)
            r.push_back("file " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino));
        return r;
    }
    std::vector<std::string> what_;
    std::unordered_map<std::string, std::size_t> byName_, byKey_;  // the path as given, a key: its entry in what_
    std::unordered_map<std::string, std::string> folders_;
};

std::string lineOf(const Row& row) { return "line " + std::to_string(row.line); }

}  // namespace

// Inputs are claimed first and their results ignored, since rows may share inputs; then each extra
// path and each row output must find no earlier claim, so no output can land on an input, on an
// extra, or on another row's output.
void checkOutputs(const Manifest& m, const std::string& dir,
                  const std::vector<std::pair<std::string, std::string>>& extra) {
    Places places;
    places.claim(m.path, "the manifest");
    for (const Row& row : m.rows) {  // inputs may be shared
        places.claim(row.parPath, "the parameter file of " + lineOf(row) + " (" + row.parfile + ")");
        if (!row.measuredPath.empty())
            places.claim(row.measuredPath, "the measured file of " + lineOf(row) + " (" + row.measured + ")");
        for (const std::string& in : modelInputs(row))
            places.claim(in, "a file the model of " + lineOf(row) + " (" + row.parfile + ") reads");
        if (!row.optionsPath.empty())
            places.claim(row.optionsPath, "the options file of " + lineOf(row) + " (" + row.options + ")");
    }
    const auto refuse = [&](const std::string& where, const std::string& out, const std::string& writer,
                            const std::string& there) {
        throw UsageError(where + ": " + out + ", written by " + writer + ", would land on " + there +
                         "; choose another name or output folder");
    };
    for (const auto& [path, what] : extra)
        if (const std::string* there = places.claim(path, what)) refuse(m.path, path, what, *there);
    for (const Row& row : m.rows) {
        const std::string mine = "a file of the row \"" + row.name + "\" on " + lineOf(row);
        for (const std::string& out : outputPaths(dir, row))
            if (const std::string* there = places.claim(out, mine))
                refuse(m.path + ":" + std::to_string(row.line), out, "the row \"" + row.name + "\"", *there);
    }
}

// A temporary is removed only if it is a regular file whose target is an output of the given rows;
// indexes past the manifest are skipped, and an unreadable folder yields nothing to remove.
void removeTemporaries(const Manifest& m, const std::vector<std::size_t>& rows, const std::string& dir) {
    std::set<std::string> targets;
    for (std::size_t i : rows)
        if (i < m.rows.size())
            for (const std::string& out : outputPaths(dir, m.rows[i])) targets.insert(fs::path(out).filename().string());
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const auto target = powderfit::temporaryTarget(e.path().filename().string());
        if (target && targets.count(*target) && e.is_regular_file(ec)) fs::remove(e.path(), ec);
    }
}

// The results file must be strictly newer than every input: an input with the same time makes the
// row due.
bool upToDate(const Manifest& m, const Row& row, const std::string& dir) {
    std::error_code ec;
    const std::string path = resultsPath(dir, row);
    const auto done = fs::last_write_time(path, ec);
    if (ec) return false;
    std::vector<std::string> inputs = {row.parPath, row.measuredPath, row.optionsPath};
    for (const std::string& in : modelInputs(row)) inputs.push_back(in);
    for (const std::string& in : inputs) {
        if (in.empty()) continue;
        const auto t = fs::last_write_time(in, ec);
        if (ec || !(t < done)) return false;
    }
    // The same row: a manifest edited since (another file, another seed) makes it due.
    std::ifstream in(path, std::ios::binary);
    // Parsing without exceptions lets a damaged results file count as due instead of stopping the
    // run.
    const Json doc = Json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("batch")) return false;
    // rowJson goes through the same writer as the records, so bytes replaced on writing compare
    // equal here.
    const Json now = Json::parse(jsonText(rowJson(m, row), -1));  // as it was written
    const Json& then = doc["batch"];
    // Only these members and options are compared; a change to a user column alone leaves the row
    // up to date.
    for (const char* key : {"parfile", "measured", "seed", "manifest"})
        if (!then.contains(key) || then[key] != now[key]) return false;
    return then.value("options", Json("")) == now.value("options", Json(""));  // any type, as edited by hand
}

// The failure record is written only after the old results are gone.
void writeFailure(const Manifest& m, const Row& row, const std::string& dir, const std::string& message) {
    removeIfThere(resultsPath(dir, row));  // results of older inputs would be taken for this run's
    Json doc;
    doc["format"] = "powderfit-batch-failure";
    doc["format_version"] = 1;
    doc["status"] = "failed";
    doc["message"] = message;
    doc["batch"] = rowJson(m, row);
    writeJson(errorPath(dir, row), doc);
}

RowOutcome runRow(const Manifest& m, const Row& row, const std::string& dir, int threads,
                  const std::atomic<bool>* stop) {
    if (row.modelFile) return runModelRow(m, row, dir, stop);
    const fs::path base = fs::path(dir) / row.name;
    RowOutcome out;
    std::optional<powderfit::OutputFile> log;
    try {
        log.emplace(base.string() + ".log");
        // Both paths are shortened and checked before the Model gets them; one that is too long
        // throws UsageError, and the row fails with a record.
        const std::string prt = shortPath(base.string() + "_prt.txt", "printout");
        const std::string sim = shortPath(base.string() + "_sim.txt", "simulation");
        powderfit::Model model = powderfit::Model::read(shortPath(row.parPath, "parameter file"));
        model.setThreads(threads);
        model.setFile("printout", prt);
        model.setFile("simulation", sim);
        model.setFile("experiment", shortPath(row.measuredPath, "measured"));
        powderfit::Clock clock = powderfit::Clock::system();
        clock.seed = row.effectiveSeed;
        model.report(*log, clock.date());
        powderfit::FitOptions fo;
        // Only the FitExtras part of fo comes from the options file; clock, console and cancel are
        // set just before the fit.
        if (!row.optionsPath.empty()) static_cast<powderfit::FitExtras&>(fo) = model.loadFitOptions(row.optionsPath);
        powderfit::Warnings found;
        // Warnings from the loader and from the import summary are merged, and each log line is
        // cut to 250 bytes.
        const powderfit::ImportSummary imp = model.loadMeasuredFile(row.measuredPath, 1, 2, &*log, &found);
        found.list.insert(found.list.end(), imp.warnings.begin(), imp.warnings.end());
        for (const std::string& w : found.list) log->record((" Warning: " + w).substr(0, 250));
        std::optional<powderfit::FitResult> result;
        // The fit runs only when the model's optimize setting is 1; otherwise the given parameters
        // are simulated, `result` stays empty, and resultsJson receives a null pointer.
        if (model.get("optimize") == 1) {
            fo.clock = clock;
            fo.console = &*log;
            fo.cancel = stop;
            result = model.fit(fo);
            // Throwing leaves the log uncommitted and writes no failure record.
            if (result->cancelled) throw Interrupted();
            if (result->zeroSpectra > 0)
                log->record(" Note: " + std::to_string(result->zeroSpectra) + " of the fit's " +
                            std::to_string(result->evaluations) + " trial points simulated to no spectrum");
            powderfit::printFitCompleted(*log);
            if (result->ran && result->hasUncertainties) powderfit::printUncertainties(*result, *log);
        }
        // The simulation runs after any fit, on its final parameters; the error is then taken with
        // the same options the fit used.
        model.simulate();
        const float e = static_cast<float>(model.spectralError(fo));
        powderfit::printFinalError(e, *log);
        model.writeSimulation(sim, fo);
        log->record("Finished !");
        // The log is committed and an old failure record removed before NAME.json is written, so
        // the results document appears only after everything else is in place.
        log->commit();
        removeIfThere(errorPath(dir, row));
        Json doc = Json::parse(powderfit::resultsJson(model, result ? &*result : nullptr, e));
        doc["batch"] = rowJson(m, row);
        writeJson(resultsPath(dir, row), doc);
        out.ok = true;
        return out;
    } catch (const Interrupted&) {
        out.interrupted = true;
        return out;  // the log's temporary file goes with it
    } catch (const powderfit::StopError& e) {
        // StopError prints its own message into the log.
        if (log) e.print(*log);
        out.message = e.what();
    } catch (const std::exception& e) {
        if (log) log->record(std::string_view(e.what()).substr(0, 250));
        out.message = e.what();
    }
    return endFailedRow(m, row, dir, log ? &*log : nullptr, std::move(out.message), stop);
}

// A failure while stop is set counts as an interruption: the log is not committed and no record is
// written.
RowOutcome endFailedRow(const Manifest& m, const Row& row, const std::string& dir, powderfit::OutputFile* log, std::string message,
                        const std::atomic<bool>* stop) {
    RowOutcome out;
    out.message = std::move(message);
    if (stop && stop->load()) {
        out.interrupted = true;
        return out;
    }
    // A failure to write the record is added to the message, not thrown, so the caller still gets
    // the row's outcome.
    try {
        if (log) log->commit();
        writeFailure(m, row, dir, out.message);
    } catch (const std::exception& e) {
        out.message += " (and the failure record could not be written: " + std::string(e.what()) + ")";
    }
    return out;
}

}  // namespace pf::batch
