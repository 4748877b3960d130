/*
 * Runs a manifest row whose parfile is a model file, and lists the files such a model reads, so
 * they are checked and dated like other rows' inputs. runModelRow writes the log, then the
 * simulation CSV, then the results document. Failures go to endFailedRow, shared with
 * parameter-file rows.
 */
#include "modelrow.hpp"

#include <filesystem>
#include <sstream>

#include "modelrun.hpp"
#include "powderfit/modelfile.hpp"
#include "powderfit/output.hpp"

namespace fs = std::filesystem;

namespace pf::batch {

// The model is read again on each call; any error gives an empty list, and runModelRow later
// reports that error when it reads the model itself.
std::vector<std::string> modelInputs(const Row& row) {
    if (!row.modelFile) return {};
    try {
        return powderfit::ModelFile::read(row.parPath).inputs();
    } catch (const std::exception&) {
        return {};
    }
}

// The log is opened first so a failure can still be recorded in it; the results document is
// written last, after the log is committed and any old failure record is removed.
RowOutcome runModelRow(const Manifest& m, const Row& row, const std::string& dir, const std::atomic<bool>* stop) {
    const std::string base = (fs::path(dir) / row.name).string();
    RowOutcome out;
    std::optional<powderfit::OutputFile> log;
    try {
        log.emplace(base + ".log");
        const powderfit::ModelFile model = powderfit::ModelFile::read(row.parPath);
        if (!model.fits())
            throw UsageError(row.parPath + ": nothing to fit: the model needs a [vary] table and a spectrum with a "
                             "measured file");
        powderfit::ModelFitOptions fo;
        fo.seed = row.effectiveSeed;
        fo.cancel = stop;  // Ctrl-C ends the fit at its next evaluation
        const powderfit::ModelFit f = model.fit(fo);
        // stop is also tested after the fit returns, since an interrupt can arrive after the last
        // evaluation.
        if (f.cancelled || (stop && stop->load())) {
            out.interrupted = true;  // the log's temporary file goes with it
            return out;
        }
        std::ostringstream warnings;  // the table holds them too
        printModelFit(f, row.parPath, *log, warnings);
        log->record("Finished !");
        writeModelCsv(base + "_sim.csv", f.spectra);
        log->commit();
        std::error_code ec;
        fs::remove(errorPath(dir, row), ec);
        nlohmann::ordered_json doc = nlohmann::ordered_json::parse(f.json());
        doc["batch"] = rowJson(m, row);
        writeJson(resultsPath(dir, row), doc);
        out.ok = true;
        return out;
    } catch (const std::exception& e) {
        // Only the log line is cut to 250 bytes; the full message goes into the failure record.
        if (log) log->record(std::string_view(e.what()).substr(0, 250));
        out.message = e.what();
    }
    return endFailedRow(m, row, dir, log ? &*log : nullptr, std::move(out.message), stop);
}

}  // namespace pf::batch
