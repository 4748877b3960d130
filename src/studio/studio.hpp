#pragma once
// The studio's server side: one model, edited and fitted from a web page.
//
// `Studio` owns the model read from the parameter file, its measured
// spectrum, the history of edits and fits (undo and redo move through it),
// the saved fit sets and at most one running fit.  Every request of the page
// goes through handle(), which knows nothing of sockets: the HTTP layer
// (http.hpp) turns its requests into `Request` values and back, and the tests
// call handle() directly.  Before anything else handle() checks that the
// request is addressed to this server (its Host header); a request of the
// interface (/api/...) must then carry the access token in its Authorization
// header (never in a cookie, which a browser would hand to every server on
// this computer), keep to its client's rate limit (spent only by requests
// that carried the token), keep to the size limit and, when it changes
// anything, come from the page itself (its Origin header).  The page's own
// files hold no data and are served without the token.  Every answer to a
// malformed request is a 4xx with a message, never a crash.
//
// The only files the studio writes are the parameter file it was started
// with and the results file beside it (the parameter file's name with .json
// in place of its extension; NAME.results.json for a parameter file that is
// itself named *.json); no path ever comes from a request.  Save writes
// through no symbolic link but one the parameter file already was when the
// studio opened it, and asks before it overwrites a change made by someone
// else since.  A fit runs on a copy of the model in its own thread; requests
// may come from several threads, so the shared state sits behind one mutex.
#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "powderfit/model.hpp"

namespace studio {

struct Request {
    std::string method;  // "GET", "POST", ...
    std::string path;    // without the query
    std::map<std::string, std::string> query;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string client;  // the peer's address: each client has its own rate limit
};

struct Response {
    int status = 200;
    std::string type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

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

// 32 hexadecimal digits from the system's random source.
std::string newToken();
// The results file of a parameter file: its name with .json for the
// extension (NAME.results.json when that would be the parameter file).
std::string resultsPathFor(const std::string& parfile);
// The Host header values that name this server, the one the printed address
// uses first: loopback names for 127.0.0.1 and ::1, the bound address for
// another, and for every address (0.0.0.0, ::) the loopback names, this
// computer's own addresses and its host name.
std::vector<std::string> allowedHosts(const std::string& bind, int port);
// An answer refusing a request: {"error": message} with the headers every
// answer of the studio carries.
Response errorResponse(int status, const std::string& message);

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

    void setPort(int port);  // once the server is bound
    const std::string& token() const { return cfg_.token; }
    std::string url() const;  // http://HOST:PORT/#token=... (the fragment never leaves the browser)
    std::vector<std::string> hosts();  // the Host values accepted (HOST:PORT)
    // Waits for a running fit to end (tests).
    void waitForFit();

private:
    struct Fit;       // a finished fit and what it started from
    struct Entry;     // one step of the history
    struct Progress;  // what the running fit has reached

    Response route(const Request& req);
    Response asset(const std::string& path) const;
    std::string stateJson();  // under mu_
    void push(const std::string& label, const std::string& key, std::shared_ptr<const Fit> fit);
    void restore(std::size_t index);
    void reloadMeasured();
    void simulateCurrent();
    void startFit(std::optional<std::uint32_t> seed, const powderfit::FitExtras& extras);
    std::string errorNow() const;  // under mu_
    void runFit(std::uint32_t seed, std::shared_ptr<const powderfit::Model> start);
    std::string progressJson();
    bool takeToken(const std::string& client);  // the client's rate limit
    void save(bool overwrite);

    Config cfg_;
    std::vector<std::string> hosts_;
    std::mutex mu_;  // everything below but the progress and the rate limit
    powderfit::Model model_;
    std::string measuredNote_;
    bool measuredFromImport_ = false;
    std::vector<float> field_, sim_;
    std::string simNote_;  // why there is no simulation
    double simMs_ = 0;
    std::vector<Entry> history_;
    std::size_t cursor_ = 0;
    unsigned long nextId_ = 1, savedId_ = 0;
    std::string savedNote_;
    std::vector<Entry> sets_;
    std::shared_ptr<const Fit> lastFit_;
    powderfit::FitExtras extras_;  // fit options of the last fit request (baseline, scale, mask, ...)

    // The running fit.
    std::atomic<bool> fitting_{false};
    std::atomic<bool> cancel_{false};
    std::thread fitThread_;
    std::unique_ptr<powderfit::Model> fitModel_;
    std::string fitMessage_;
    std::mutex progressMu_;
    std::unique_ptr<Progress> progress_;
    std::mutex previewMu_;
    std::unique_ptr<powderfit::Model> preview_;  // simulates the running fit's best point

    // What Save may overwrite: the files as the studio opened or last saved
    // them, and the link the parameter file was ("" for none).
    std::string resultsPath_;
    std::string parSeen_, resultsSeen_;
    std::string parLink_;

    struct Bucket {
        double tokens, last;
    };
    std::mutex rateMu_;
    std::map<std::string, Bucket> buckets_;  // by client

    std::unique_ptr<ModelPage> modelPage_;  // with a model file: its page answers every request of the interface
};

}  // namespace studio
