#pragma once
// The studio's server side: one model, edited and fitted from a web page.
//
// `Studio` owns the model read from the parameter file, its measured
// spectrum, the history of edits and fits (undo and redo move through it),
// the saved fit sets and at most one running fit.  Every request of the page
// goes through handle(), which knows nothing of sockets: the HTTP layer
// (http.hpp) turns its requests into `Request` values and back, and the tests
// call handle() directly.  A request passes the gate first (access.hpp: the
// Host header, then for the interface the token, rate and size limits and
// the Origin); the page's own files hold no data and are served without the
// token.  The interface is a table of routes; every answer to a malformed
// request is a 4xx with a message, never a crash.
//
// The studio is made of units that each hold one concept: the fields of a
// request's body (requestfields.hpp), the gate (access.hpp), the history
// (history.hpp), the running fit (fitrunner.hpp), what Save may write
// (saving.hpp) and the state document the page draws from (statedoc.hpp).
// Requests may come from several threads, so the shared state sits behind
// one mutex; a fit runs on a copy of the model in its own thread.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "access.hpp"
#include "fitrunner.hpp"
#include "history.hpp"
#include "message.hpp"
#include "powderfit/model.hpp"
#include "saving.hpp"
#include "statedoc.hpp"

namespace studio {

struct Config {
    std::string parfile;   // the parameter file: read at start, written by Save
    std::string modelFile;  // instead: a model file, shown by its own page (modelpage.hpp)
    std::string measured;  // a spectrum for the importer instead of the file's own; "" for none
    std::string bind = "127.0.0.1";
    int port = 0;          // the port the server listens on (set once bound)
    std::string token;     // the access token (newToken() when empty)
    std::size_t maxBody = 64 * 1024;  // bytes of a request body
    double ratePerSecond = 120;       // requests per second, sustained
    double burst = 240;               // requests at once
};

class ModelPage;

class Studio {
public:
    // Reads the parameter file and the measured spectrum (FileError,
    // StopError as the console program raises them).
    explicit Studio(Config config);
    ~Studio();  // stops a running fit
    Studio(const Studio&) = delete;
    Studio& operator=(const Studio&) = delete;

    Response handle(const Request& req);

    void setPort(int port) { guard_.setPort(port); }  // once the server is bound
    const std::string& token() const { return guard_.token(); }
    std::string url() { return guard_.url(); }  // http://HOST:PORT/#token=... (the fragment never leaves the browser)
    std::vector<std::string> hosts() { return guard_.hosts(); }  // the Host values accepted (HOST:PORT)
    // Waits for a running fit to end (tests).
    void waitForFit() { runner_.wait(); }

private:
    struct Handler;  // a row of the interface's table

    Response route(const Request& req);
    Response routeInterface(const Request& req);
    Response asset(const std::string& path) const;

    // The handlers: reads answer with what they return; changes run under
    // mu_ and are answered by the state document.
    std::string readState();
    std::string readProgress();
    void stopFit(const nlohmann::json& body);
    void setValue(const nlohmann::json& body);
    void setFlag(const nlohmann::json& body);
    void undo(const nlohmann::json& body);
    void redo(const nlohmann::json& body);
    void goTo(const nlohmann::json& body);
    void startFit(const nlohmann::json& body);
    void evaluateAtStart(const nlohmann::json& body);
    void startFromBest(const nlohmann::json& body);
    void saveSet(const nlohmann::json& body);
    void restoreSet(const nlohmann::json& body);
    void deleteSet(const nlohmann::json& body);
    void save(const nlohmann::json& body);

    // Under mu_.
    std::string stateJson();
    void push(const std::string& label, const std::string& key, std::shared_ptr<const FitRecord> fit);
    void restore(std::size_t index);
    void useFit(bool best);
    void reloadMeasured();
    void simulateCurrent() { simulation_.run(model_); }
    std::string errorNow() const;
    void fitEnded(FitOutcome outcome);

    Config cfg_;
    AccessGuard guard_;
    std::mutex mu_;  // everything below but the running fit's progress
    powderfit::Model model_;
    std::string measuredNote_;
    bool measuredFromImport_ = false;
    Simulation simulation_;
    History history_;
    std::vector<Entry> sets_;
    std::shared_ptr<const FitRecord> lastFit_;
    powderfit::FitExtras extras_;  // fit options of the last fit request (baseline, scale, mask, ...)
    std::string fitMessage_;
    std::unique_ptr<SaveGuard> saveGuard_;  // none for a model file
    std::string savedNote_;

    std::unique_ptr<ModelPage> modelPage_;  // with a model file: its page answers every request of the interface
    FitRunner runner_{mu_};  // last: its thread ends before anything it reaches goes
};

}  // namespace studio
