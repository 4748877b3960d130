#include "batch/row.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "fitting/clock.hpp"
#include "powderfit/model.hpp"
#include "powderfit/results.hpp"
#include "textio/outfile.hpp"

namespace fs = std::filesystem;

namespace pf::batch {

namespace {

using Json = nlohmann::ordered_json;

// The program's file names hold at most 128 characters: the shorter of the
// absolute path and the path from the working folder.
std::string shortPath(const std::string& p, const char* what) {
    std::error_code ec;
    const fs::path abs = fs::absolute(p, ec).lexically_normal();
    const fs::path rel = abs.lexically_relative(fs::current_path(ec));
    std::string s = abs.string();
    if (!rel.empty() && rel.string().size() < s.size()) s = rel.string();
    if (s.size() > 128)
        throw UsageError(std::string("the ") + what + " path " + s +
                         " is longer than the 128 characters a file name may have here; use a shorter folder");
    return s;
}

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
    return b;
}

void writeJson(const std::string& path, const Json& doc) {
    pf::OutFile f(path);
    f.raw(doc.dump(2) + "\n");
    f.commit();
}

void removeIfThere(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

class Interrupted {};

}  // namespace

std::string resultsPath(const std::string& dir, const Row& row) { return (fs::path(dir) / (row.name + ".json")).string(); }
std::string errorPath(const std::string& dir, const Row& row) {
    return (fs::path(dir) / (row.name + ".error.json")).string();
}

bool upToDate(const Manifest& m, const Row& row, const std::string& dir) {
    std::error_code ec;
    const std::string path = resultsPath(dir, row);
    const auto done = fs::last_write_time(path, ec);
    if (ec) return false;
    for (const std::string& in : {row.parPath, row.measuredPath, row.optionsPath}) {
        if (in.empty()) continue;
        const auto t = fs::last_write_time(in, ec);
        if (ec || !(t < done)) return false;
    }
    // The same row: a manifest edited since (another file, another seed) makes it due.
    std::ifstream in(path, std::ios::binary);
    const Json doc = Json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("batch")) return false;
    Json now = rowJson(m, row);
    const Json& then = doc["batch"];
    for (const char* key : {"parfile", "measured", "seed", "manifest"})
        if (!then.contains(key) || then[key] != now[key]) return false;
    return then.value("options", Json("")) == now.value("options", Json(""));  // any type, as edited by hand
}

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
    const fs::path base = fs::path(dir) / row.name;
    RowOutcome out;
    std::optional<pf::OutFile> log;
    try {
        log.emplace(base.string() + ".log");
        const std::string prt = shortPath(base.string() + "_prt.txt", "printout");
        const std::string sim = shortPath(base.string() + "_sim.txt", "simulation");
        powderfit::Model model = powderfit::Model::read(shortPath(row.parPath, "parameter file"));
        model.setThreads(threads);
        model.setFile("printout", prt);
        model.setFile("simulation", sim);
        model.setFile("experiment", shortPath(row.measuredPath, "measured"));
        pf::FitClock clock = pf::FitClock::system();
        clock.seed = row.effectiveSeed;
        model.report(*log, clock.date());
        powderfit::FitOptions fo;
        if (!row.optionsPath.empty()) static_cast<powderfit::FitExtras&>(fo) = model.loadFitOptions(row.optionsPath);
        const powderfit::ImportSummary imp = model.importMeasured(row.measuredPath);
        for (const std::string& w : imp.warnings) log->record((" Warning: " + w).substr(0, 250));
        std::optional<powderfit::FitResult> result;
        if (model.get("optimize") == 1) {
            fo.clock = clock;
            fo.console = &*log;
            fo.cancel = stop;
            result = model.fit(fo);
            if (result->cancelled) throw Interrupted();
            if (result->zeroSpectra > 0)
                log->record(" Note: " + std::to_string(result->zeroSpectra) + " of the fit's " +
                            std::to_string(result->evaluations) + " trial points simulated to no spectrum");
            log->record("");
            log->record("");
            log->record(" ****** FIT COMPLETED! ******");
            if (result->ran && result->hasUncertainties) powderfit::printUncertainties(*result, *log);
        }
        model.simulate();
        const float e = static_cast<float>(model.spectralError(fo));
        char rec[64];
        std::snprintf(rec, sizeof rec, " Final spectral error = %20.10f", static_cast<double>(e));
        log->record("");
        log->record(rec);
        log->record("");
        model.writeSimulation(sim, fo);
        log->record("Finished !");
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
    } catch (const pf::ErrStop& e) {
        if (log) e.print(*log);
        out.message = e.what();
    } catch (const std::exception& e) {
        if (log) log->record(std::string_view(e.what()).substr(0, 250));
        out.message = e.what();
    }
    if (stop && stop->load()) {
        out.interrupted = true;
        return out;
    }
    try {
        if (log) log->commit();
        writeFailure(m, row, dir, out.message);
    } catch (const std::exception& e) {
        out.message += " (and the failure record could not be written: " + std::string(e.what()) + ")";
    }
    return out;
}

}  // namespace pf::batch
