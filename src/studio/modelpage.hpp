#pragma once
// The studio's page for a model file (`powderfit-studio MODEL.toml`): every
// spectrum of the model with its residual, the joint fit of the model's
// [vary] and [tie] run in its own thread, and the fit's parameters and
// correlation matrix.
//
// The one idea: the page only names things the model already holds.  Its
// requests pass the studio's gate first (Host header, token, rate and size
// limits, Origin; access.hpp) and then come here with their JSON body.  A
// measured file asked for from the page is a bare file name in the model
// file's own folder: no slash, no "..", no hidden file, and it must be a
// regular file whose real place (links followed) is in that folder; the
// same holds for every file named in a model text sent from the page.  The
// one file the page writes is the model file itself (Save).
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "powderfit/modelfile.hpp"
#include "message.hpp"

namespace studio {

class ModelPage {
public:
    // Reads the model file (FileError naming the file, line and key).
    explicit ModelPage(const std::string& modelFile);
    ~ModelPage();  // stops a running fit and waits for it
    ModelPage(const ModelPage&) = delete;
    ModelPage& operator=(const ModelPage&) = delete;

    // GET /api/model: the spectra, the last fit and whether one runs.
    nlohmann::json state();
    // Each change below refuses a request by throwing Refused: 409 while a
    // fit runs, 400 for a body or a model it will not take.
    //
    // POST /api/model/fit {"seed": N (optional)}: starts the fit.
    void startFit(const nlohmann::json& body);
    // POST /api/model/measured {"spectrum": index, "file": "name"}: the
    // spectrum's measured file from the model's folder.
    void setMeasured(const nlohmann::json& body);
    // POST /api/model/stop: the running fit ends at its next evaluation,
    // on the best point so far.
    void stopFit();
    // POST /api/model/text {"text": "..."}: the model anew from its TOML
    // text, read by the model file reader's rules; every file it names must
    // lie in the model's folder and be readable.  On an error the model stays
    // as it was.  The last fit is dropped.
    void setText(const nlohmann::json& body);
    // One edit by parameter path (what: "value", "vary" or "tie"):
    // POST /api/model/value {"path", "value": number}, /api/model/vary
    // {"path", "vary": bool, "bounds": [low, high] or null}, /api/model/tie
    // {"path", "expression": text, "" removes it}.  Checked as a text is.
    void edit(const std::string& what, const nlohmann::json& body);
    // POST /api/model/save: writes the model beside its file and renames it
    // over it (only a .toml model; never onto a file the model reads).
    void save();
    void waitForFit();  // tests

private:
    nlohmann::json spectraJson() const;  // under mu_

    std::string file_, folder_;
    std::mutex mu_;
    powderfit::ModelFile model_;
    std::unique_ptr<powderfit::ModelFit> fit_;
    std::string fitError_;
    std::atomic<bool> fitting_{false}, cancel_{false};
    std::thread thread_;
};

// The answer to a request of the model page (GET /api/model, POST
// /api/model/fit, stop, measured, text, save) that has passed the studio's gate.
Response routeModelPage(ModelPage& page, const Request& req);

}  // namespace studio
