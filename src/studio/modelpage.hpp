#pragma once
// The studio's page for a model file (`powderfit-studio MODEL.toml`): every
// spectrum of the model with its residual, the joint fit of the model's
// [vary] and [tie] run in its own thread, and the fit's parameters and
// correlation matrix.
//
// The one idea: the page only names things the model already holds.  Its
// requests pass the studio's gate first (Host header, token, rate and size
// limits, Origin; studio.cpp) and then come here with their JSON body.  A
// measured file asked for from the page is a bare file name in the model
// file's own folder: no slash, no "..", no hidden file, and it must be a
// regular file whose real place (links followed) is in that folder.  The
// page writes no file.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "powderfit/modelfile.hpp"
#include "studio.hpp"

namespace studio {

class ModelPage {
public:
    // Reads the model file (FileError naming the file, line and key).
    explicit ModelPage(const std::string& modelFile);
    ~ModelPage();  // waits for a running fit
    ModelPage(const ModelPage&) = delete;
    ModelPage& operator=(const ModelPage&) = delete;

    // GET /api/model: the spectra, the last fit and whether one runs.
    nlohmann::json state();
    // POST /api/model/fit {"seed": N (optional)}: starts the fit.  An error
    // text (for a 409/400 answer) or "" when it started.
    std::string startFit(const nlohmann::json& body);
    // POST /api/model/measured {"spectrum": index, "file": "name"}: the
    // spectrum's measured file from the model's folder; an error text or "".
    std::string setMeasured(const nlohmann::json& body);
    void waitForFit();  // tests

private:
    nlohmann::json spectraJson() const;  // under mu_

    std::string file_, folder_;
    std::mutex mu_;
    powderfit::ModelFile model_;
    std::unique_ptr<powderfit::ModelFit> fit_;
    std::string fitError_;
    std::atomic<bool> fitting_{false};
    std::thread thread_;
};

// The answer to a request of the model page (GET /api/model, POST
// /api/model/fit, POST /api/model/measured) that has passed the studio's gate.
Response routeModelPage(ModelPage& page, const Request& req);

}  // namespace studio
