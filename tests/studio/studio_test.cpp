#include <gtest/gtest.h>
#include <httplib.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "powderfit/model.hpp"
#include "studio/http.hpp"
#include "studio/studio.hpp"
#include "studio/page_request.hpp"
#include "testutil.hpp"

namespace {

using nlohmann::json;
using studio::Request;
using studio::Response;

const std::string kToken = pft::kStudioToken;
const std::string kHost = pft::kStudioHost;

// A scratch copy of the nitroxide fit example and a studio on it.
struct Bench {
    pft::TempDir dir;
    std::string par;
    std::unique_ptr<studio::Studio> st;

    explicit Bench(double rate = 1000, double burst = 1000, const std::string& name = "nitroxide_fit.par") {
        const std::string ex = POWDERFIT_EXAMPLES;
        std::filesystem::copy_file(ex + "/nitroxide_fit.par", dir.path(name));
        std::filesystem::copy_file(ex + "/nitroxide_measured.txt", dir.path("nitroxide_measured.txt"));
        par = dir.path(name).string();
        open(rate, burst);
    }
    void open(double rate = 1000, double burst = 1000, const std::string& bind = "127.0.0.1") {
        studio::Config c;
        c.parfile = par;
        c.port = 8080;
        c.bind = bind;
        c.token = kToken;
        c.ratePerSecond = rate;
        c.burst = burst;
        c.maxBody = 1000;
        st = std::make_unique<studio::Studio>(c);
    }

    // A request the page would send: right Host, the token in its header,
    // Origin on POST.
    static Request request(const std::string& method, const std::string& path, const std::string& body = "") {
        return pft::pageRequest(method, path, body);
    }
    Response send(const Request& r) { return st->handle(r); }
    json post(const std::string& path, const json& body = json::object()) {
        const Response r = send(request("POST", path, body.dump()));
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        return json::parse(r.body);
    }
    json state() { return json::parse(send(request("GET", "/api/state")).body); }
};

// The console program's final spectral error for the bench's parameter file
// with these options ("" after a failure, which is reported).
std::string consoleFinalError(const Bench& b, const std::string& options) {
    const pft::Proc console =
        pft::sh("cd '" + b.dir.path("").string() + "' && '" POWDERFIT_BINARY "' nitroxide_fit.par " + options);
    EXPECT_EQ(console.status, 0) << console.out;
    const std::string key = "Final spectral error = ";
    const auto at = console.out.find(key);
    if (console.status != 0 || at == std::string::npos) return "";
    std::string e = console.out.substr(at + key.size(), console.out.find('\n', at) - at - key.size());
    e.erase(0, e.find_first_not_of(' '));
    return e;
}

// A server for a studio on 127.0.0.1 (or another address), serving in its
// own thread until the end of the test.
struct Served {
    studio::HttpServer server;
    std::thread thread;
    explicit Served(studio::Studio& st, studio::HttpLimits limits = small(), const std::string& bind = "127.0.0.1")
        : server(st, bind, 0, limits), thread([this] { server.run(); }) {}
    ~Served() {
        server.stop();
        thread.join();
    }
    static studio::HttpLimits small() {
        studio::HttpLimits l;
        l.maxBody = 1000;
        return l;
    }
};

// A connection of raw bytes, for what a well-behaved client never sends;
// every read gives up after five seconds.
struct Raw {
    int fd;
    explicit Raw(int port, const char* address = "127.0.0.1") : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, address, &a.sin_addr);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~Raw() { ::close(fd); }
    bool send(const std::string& bytes) const { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()); }
    // Everything until the server closes (or five quiet seconds).
    std::string receive() const {
        std::string got;
        char b[4096];
        for (ssize_t n; (n = ::recv(fd, b, sizeof b, 0)) > 0;) got.append(b, static_cast<std::size_t>(n));
        return got;
    }
    // The status of the first answer (read up to the end of its headers), 0 for none.
    int status() const {
        std::string got;
        char b[4096];
        for (ssize_t n; got.find("\r\n\r\n") == std::string::npos && (n = ::recv(fd, b, sizeof b, 0)) > 0;)
            got.append(b, static_cast<std::size_t>(n));
        return got.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(got.c_str() + 9) : 0;
    }
};

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string errorOf(const Response& r) {
    const json j = json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "";
}

// Starts a fit that runs for seconds unless stopped.
void startLongFit(Bench& b, int seed) {
    b.post("/api/set", {{"name", "tolerance"}, {"value", 0}});  // every restart runs to its iteration limit
    b.post("/api/set", {{"name", "max_iterations"}, {"value", 998}});
    b.post("/api/set", {{"name", "restarts"}, {"value", 9}});
    b.post("/api/fit", {{"seed", seed}});
}

}  // namespace

// Each method and path gets the answer of its handler: a path of the page's
// files by GET only, an interface path by its own method, anything else the
// "no such" answer of its kind.  An error's body is compared whole.
TEST(StudioRouting, EachMethodAndPathGetsItsHandlersAnswer) {
    Bench b;
    pft::expectPageAnswers([&](const Request& r) { return b.send(r); }, {
        {"GET", "/", "", 200, ""},                                          // the page
        {"GET", "/app.js", "", 200, ""},                                    // one of its files
        {"GET", "/model.html", "", 200, ""},                                // every built-in file is served
        {"GET", "/nothing.js", "", 404, "no such page: /nothing.js"},       // no such file
        {"POST", "/", "", 405, "only GET and POST are served"},             // the page's files by GET only
        {"DELETE", "/app.js", "", 405, "only GET and POST are served"},
        {"PUT", "/api/state", "", 405, "only GET and POST are served"},     // the interface by GET and POST only
        {"HEAD", "/api/nothing", "", 405, "only GET and POST are served"},  // the method is judged before the path
        {"GET", "/api/state", "", 200, ""},
        {"GET", "/api/fit", "", 200, ""},                                      // no fit yet: {"running": false}
        {"GET", "/api/set", "", 405, "no such request: GET /api/set"},         // a POST path by GET
        {"GET", "/api/nothing", "", 405, "no such request: GET /api/nothing"},  // an unknown path by GET
        {"GET", "/api/model", "", 405, "no such request: GET /api/model"},      // the model page's path
        {"POST", "/api/state", "", 404, "no such request: POST /api/state"},    // a GET path by POST
        {"POST", "/api/nothing", "", 404, "no such request: POST /api/nothing"},
        {"POST", "/api/nothing", "x", 400, "the request body is not valid JSON"},  // the body is read before the path
        {"POST", "/api/stop", "", 200, ""},  // nothing to stop
        {"POST", "/api/set", "", 400, "'name' must be a string"},
        {"POST", "/api/flag", "{}", 400, "'name' must be a string"},
        {"POST", "/api/undo", "", 409, "nothing to undo"},
        {"POST", "/api/redo", "", 409, "nothing to redo"},
        {"POST", "/api/goto", "", 400, "'index' must be a whole number from 0 to 0"},
        {"POST", "/api/fit", R"({"seed": -1})", 400, "'seed' must be a whole number from 0 to 2147483647"},
        {"POST", "/api/start", "", 409, "there has been no fit yet"},
        {"POST", "/api/best", "", 409, "there has been no fit yet"},
        {"POST", "/api/sets", "", 400, "'name' must be a string"},
        {"POST", "/api/sets/restore", "", 409, "there are no saved fit sets"},
        {"POST", "/api/sets/delete", "", 409, "there are no saved fit sets"},
        {"POST", "/api/save", R"({"overwrite": 1})", 400, "'overwrite' must be true or false"},
    });
}

// While a fit runs, only reading and stop are taken; every other POST, to a
// known path or not, waits for its end.
TEST(StudioRouting, WhileAFitRunsOnlyReadsAndStopAreTaken) {
    Bench b;
    startLongFit(b, 5);
    const std::string busy = json({{"error", "a fit is running: stop it first"}}).dump();
    struct Case {
        std::string method, path;
        int status;
    } cases[] = {
        {"GET", "/api/state", 200},
        {"GET", "/api/fit", 200},
        {"POST", "/api/undo", 409},
        {"POST", "/api/fit", 409},      // no second fit
        {"POST", "/api/nothing", 409},  // unknown paths too: the fit is judged first
        {"GET", "/api/nothing", 405},
        {"POST", "/api/stop", 200},
    };
    for (const Case& c : cases) {
        const Response r = b.send(Bench::request(c.method, c.path));
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
        if (c.status == 409) {
            EXPECT_EQ(r.body, busy) << c.path;
        }
    }
    b.st->waitForFit();
}

// Every refused request gets its 4xx and a message that says why, and
// changes nothing.
TEST(StudioHandlers, RefusedRequestsChangeNothing) {
    Bench b;
    const std::string before = pft::TempDir::read(b.par);
    const json stateBefore = b.state();
    using Edit = std::function<void(Request&)>;
    auto body = [](std::string text) { return Edit([text](Request& r) { r.body = text; }); };
    struct Case {
        std::string method, path;
        Edit edit;
        int status;
        std::string says;
    } cases[] = {
        {"GET", "/api/state", [](Request& r) { r.headers.erase("authorization"); }, 403, "access token"},  // no token
        {"GET", "/api/state", [](Request& r) { r.headers["authorization"] = "Bearer " + std::string(32, '0'); }, 403, "access token"},  // wrong token
        {"GET", "/api/state", [](Request& r) { r.headers["authorization"] = kToken; }, 403, "access token"},  // not a Bearer credential
        {"GET", "/api/state", [](Request& r) { r.headers.erase("authorization"); r.headers["cookie"] = "studio_8080=" + kToken; }, 403, "access token"},  // a cookie is no credential
        {"GET", "/api/state", [](Request& r) { r.headers.erase("authorization"); r.query["token"] = kToken; }, 403, "access token"},  // nor is the query
        {"GET", "/", [](Request& r) { r.headers["host"] = "evil.example:8080"; }, 403, "Host"},  // DNS rebinding
        {"GET", "/", [](Request& r) { r.headers["host"] = "127.0.0.1:9999"; }, 403, "Host"},  // another port
        {"GET", "/", [](Request& r) { r.headers.erase("host"); }, 403, "Host"},  // no Host at all
        {"POST", "/api/undo", [](Request& r) { r.headers.erase("origin"); }, 403, "Origin"},  // no Origin on a change
        {"POST", "/api/save", [](Request& r) { r.headers["origin"] = "http://evil.example"; }, 403, "Origin"},  // a foreign page
        {"POST", "/api/set", body("{\"name\": \"lw_pp\", "), 400, "not valid JSON"},  // cut off
        {"POST", "/api/set", body("[1, 2]"), 400, "JSON object"},  // not an object
        {"POST", "/api/set", body("{\"species\": 1, \"value\": 3}"), 400, "'name'"},  // no name
        {"POST", "/api/set", body("{\"name\": \"lw_pp\", \"species\": 1}"), 400, "'value' is missing"},  // no value
        {"POST", "/api/set", body("{\"name\": \"lw_pp\", \"species\": 1, \"value\": \"3.7x\"}"), 400, "must be a number"},  // trailing junk
        {"POST", "/api/set", body("{\"name\": \"lw_pp\", \"species\": 1, \"value\": \"nan\"}"), 400, "finite"},  // NaN
        {"POST", "/api/set", body("{\"name\": \"points\", \"value\": 1000}"), 400, "from 128 to 512"},  // out of range
        {"POST", "/api/set", body("{\"name\": \"harmonic\", \"value\": 1.5}"), 400, "whole number"},  // not whole
        {"POST", "/api/set", body("{\"name\": \"lw_pp\", \"species\": 3, \"value\": 2}"), 400, "species 3 does not exist"},
        {"POST", "/api/set", body("{\"name\": \"A_z\", \"species\": 1, \"nucleus\": 2, \"value\": 2}"), 400, "nucleus 2"},
        {"POST", "/api/set", body("{\"name\": \"species\", \"value\": 2}"), 400, "not a value the studio edits"},  // structure is fixed
        {"POST", "/api/set", body("{\"name\": \"lw_pp\", \"species\": -1, \"value\": 2}"), 400, "from 0 to 99"},
        {"POST", "/api/flag", body("{\"name\": \"lw_pp\", \"species\": 1, \"fit\": 1}"), 400, "true or false"},
        {"POST", "/api/flag", body("{\"name\": \"centre\", \"fit\": true}"), 400, "can be fitted"},
        {"POST", "/api/fit", body("{\"seed\": -1}"), 400, "seed"},
        {"POST", "/api/fit", body("{\"seed\": 2147483648}"), 400, "seed"},
        {"POST", "/api/fit", body(R"({"options": {"baseline": 7}})"), 400, "baseline must be a whole number from 0 to 3, not 7"},
        {"POST", "/api/fit", body(R"({"options": {"baseline": "1"}})"), 400, "'baseline' must be a whole number"},
        {"POST", "/api/fit", body(R"({"options": {"scale": "auto"}})"), 400, "scale must be \"max\" or \"lsq\""},
        {"POST", "/api/fit", body(R"({"options": {"search": "grid"}})"), 400, "search needs both bounds"},  // unbounded
        {"POST", "/api/fit", body(R"({"options": {"mask": "3350-"}})"), 400, "'3350-' is not a field range"},
        {"POST", "/api/fit", body(R"({"options": {"mask": "3360-3350"}})"), 400, "lo < hi"},  // reversed
        {"POST", "/api/fit", body(R"({"options": {"mask": [[1, 2, 3]]}})"), 400, "field ranges [lo, hi]"},
        {"POST", "/api/fit", body(R"({"options": {"bounds": {"1.g_y": [1, 3]}}})"), 400, "'1.g_y' is not a fitted parameter"},
        {"POST", "/api/fit", body(R"({"options": {"bounds": {"1.lw_pp": ["a", 3]}}})"), 400, "'1.lw_pp' needs numbers"},
        {"POST", "/api/fit", body(R"({"options": {"colour": 1}})"), 400, "'colour' is not a fit option"},
        {"POST", "/api/fit", body(R"({"options": [1]})"), 400, "'options' must be a JSON object"},
        {"POST", "/api/set", body(std::string(1001, ' ')), 413, "larger than 1000"},  // over the size limit
        {"POST", "/api/undo", {}, 409, "nothing to undo"},
        {"POST", "/api/start", {}, 409, "no fit yet"},
        {"POST", "/api/goto", body("{\"index\": 5}"), 400, "'index'"},
        {"POST", "/api/goto", body("{}"), 400, "'index'"},  // used to crash the server
        {"POST", "/api/sets/restore", body("{\"index\": 0}"), 409, "no saved fit sets"},
        {"POST", "/api/sets", body("{\"name\": \"" + std::string(61, 'x') + "\"}"), 400, "at most 60"},
        {"PUT", "/api/state", {}, 405, "only GET and POST"},
        {"GET", "/../nitroxide_fit.par", {}, 404, "no such page"},  // no file comes from a path
        {"POST", "/api/nothing", {}, 404, "no such request"},
    };
    for (const Case& c : cases) {
        Request r = Bench::request(c.method, c.path);
        if (c.edit) c.edit(r);
        const Response res = b.send(r);
        EXPECT_EQ(res.status, c.status) << c.method << " " << c.path << " " << r.body << ": " << res.body;
        EXPECT_NE(errorOf(res).find(c.says), std::string::npos) << c.path << ": " << res.body;
        bool csp = false;
        for (const auto& [k, v] : res.headers) csp = csp || k == "Content-Security-Policy";
        EXPECT_TRUE(csp) << c.path;
    }
    EXPECT_EQ(b.state(), stateBefore);
    EXPECT_EQ(pft::TempDir::read(b.par), before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(b.dir.path("")), {}), 2);  // nothing written
}

// The token travels in the printed address's fragment (which the browser
// never sends) and then only in a header the page sets: the page's files
// need none, no answer sets a cookie, and a cookie is never taken for it.
TEST(StudioHandlers, TokenTravelsInAHeaderNeverInACookie) {
    Bench b;
    EXPECT_EQ(b.st->url(), "http://127.0.0.1:8080/#token=" + kToken);
    for (const char* asset : {"/", "/app.js", "/plot.js", "/style.css"}) {
        Request r = Bench::request("GET", asset);
        r.headers.erase("authorization");
        const Response res = b.send(r);
        EXPECT_EQ(res.status, 200) << asset;
        for (const auto& [k, v] : res.headers) EXPECT_NE(lower(k), "set-cookie") << asset;
    }
    const Response page = b.send(Bench::request("GET", "/"));
    EXPECT_EQ(page.type, "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<script type=\"module\" src=\"/app.js\">"), std::string::npos);
    const Response state = b.send(Bench::request("GET", "/api/state"));
    EXPECT_EQ(state.status, 200);
    for (const auto& [k, v] : state.headers) EXPECT_NE(lower(k), "set-cookie");
}

// The token is checked before the rate limit, so requests without it spend
// nothing, and each client has its own limit.
TEST(StudioHandlers, RateLimitIsPerClientAndSpentOnlyWithTheToken) {
    Bench b(1e-9, 3);
    Request flood = Bench::request("GET", "/api/state");
    flood.headers.erase("authorization");
    for (int i = 0; i < 50; ++i) EXPECT_EQ(b.send(flood).status, 403);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(b.send(Bench::request("GET", "/api/state")).status, 200);
    const Response r = b.send(Bench::request("GET", "/api/state"));
    EXPECT_EQ(r.status, 429);
    EXPECT_NE(errorOf(r).find("too many"), std::string::npos);
    Request other = Bench::request("GET", "/api/state");
    other.client = "127.0.0.5";
    EXPECT_EQ(b.send(other).status, 200);
}

// A history step or fit set named by a missing, mistyped or out-of-range
// index is a 400 that changes nothing (these crashed the server).
TEST(StudioHandlers, MissingOrOutOfRangeIndexIs400) {
    Bench b;
    b.post("/api/sets", {{"name", "one"}});
    const json before = b.state();
    const struct {
        const char* path;
        const char* body;
    } cases[] = {
        {"/api/goto", "{}"},                            // missing
        {"/api/goto", "{\"index\": -1}"},               // negative
        {"/api/goto", "{\"index\": 1}"},                // one past the history
        {"/api/goto", "{\"index\": \"0\"}"},            // text
        {"/api/sets/restore", "{}"},                    // missing
        {"/api/sets/restore", "{\"index\": 1}"},        // one past the sets
        {"/api/sets/restore", "{\"index\": 1e300}"},    // not whole
        {"/api/sets/delete", "{}"},                     // missing
        {"/api/sets/delete", "{\"index\": null}"},      // null
        {"/api/sets/delete", "{\"index\": 4294967296}"},  // past any int
    };
    for (const auto& c : cases) {
        const Response r = b.send(Bench::request("POST", c.path, c.body));
        EXPECT_EQ(r.status, 400) << c.path << " " << c.body << ": " << r.body;
        EXPECT_NE(errorOf(r).find("'index'"), std::string::npos) << r.body;
    }
    EXPECT_EQ(b.state(), before);
}

// An edit changes the simulation and the error at once; undo and redo move
// back and forth; a drag of one value is one step of the history.
TEST(StudioHandlers, EditsUndoAndRedo) {
    Bench b;
    const json s0 = b.state();
    ASSERT_EQ(s0["plot"]["sim"].size(), 512u);
    ASSERT_EQ(s0["plot"]["measured"].size(), 512u);
    ASSERT_EQ(s0["plot"]["residual"].size(), 512u);
    b.post("/api/set", {{"name", "lw_pp"}, {"species", 1}, {"value", 4.0}});
    const json s1 = b.post("/api/set", {{"name", "lw_pp"}, {"species", 1}, {"value", "4.5"}});
    EXPECT_EQ(s1["species"][0]["params"][1]["value"], "4.5");
    EXPECT_NE(s1["plot"]["sim"], s0["plot"]["sim"]);
    EXPECT_NE(s1["error"], s0["error"]);
    EXPECT_TRUE(s1["dirty"].get<bool>());
    EXPECT_EQ(s1["history"]["entries"].size(), 2u);  // the two values of lw_pp are one step
    const json s2 = b.post("/api/set", {{"name", "points"}, {"value", 256}});
    EXPECT_EQ(s2["plot"]["sim"].size(), 256u);
    EXPECT_EQ(s2["plot"]["measured"].size(), 256u);  // loaded again for the new axis
    b.post("/api/undo");
    const json back = b.post("/api/undo");
    EXPECT_EQ(back["plot"], s0["plot"]);
    EXPECT_EQ(back["error"], s0["error"]);
    EXPECT_FALSE(back["dirty"].get<bool>());
    EXPECT_EQ(b.post("/api/redo")["plot"], s1["plot"]);
    const json flagged = b.post("/api/flag", {{"name", "lw_perp"}, {"species", 1}, {"fit", true}});
    EXPECT_TRUE(flagged["species"][0]["params"][2]["fit"].get<bool>());
    EXPECT_EQ(flagged["history"]["entries"].size(), 3u);  // the redo step (points) is gone
}

// A seeded fit ends at the console program's final error for the same seed;
// evaluate at start, start from best and fit sets bring back their values.
TEST(StudioHandlers, SeededFitMatchesConsoleProgram) {
    Bench b;
    const std::string expected = consoleFinalError(b, "--seed 7");
    ASSERT_FALSE(expected.empty());
    std::filesystem::remove(b.dir.path("nitroxide_fit_sim.txt"));
    std::filesystem::remove(b.dir.path("nitroxide_fit_prt.txt"));

    const json start = b.state();
    EXPECT_TRUE(b.post("/api/fit", {{"seed", 7}})["fitting"].get<bool>());
    b.st->waitForFit();
    const json fitted = b.state();
    EXPECT_EQ(fitted["error"], expected);
    EXPECT_EQ(fitted["fit"]["seed"], "7");
    EXPECT_EQ(fitted["fit"]["restarts"].size(), 4u);  // start, two restarts, final
    EXPECT_EQ(fitted["species"][0]["params"][1]["start"], "3.7");
    const json progress = json::parse(b.send(Bench::request("GET", "/api/fit")).body);
    EXPECT_FALSE(progress["running"].get<bool>());
    EXPECT_GT(progress["evaluations"].get<int>(), 100);
    EXPECT_EQ(progress["trace"].size(), 512u);
    EXPECT_EQ(progress["bestError"], fitted["fit"]["finalError"]);

    b.post("/api/sets", {{"name", "seed 7"}});
    EXPECT_EQ(b.post("/api/start")["plot"], start["plot"]);
    EXPECT_EQ(b.post("/api/best")["plot"], fitted["plot"]);
    b.post("/api/set", {{"name", "g_x"}, {"species", 1}, {"value", 2.01}});
    const json restored = b.post("/api/sets/restore", {{"index", 0}});
    EXPECT_EQ(restored["plot"], fitted["plot"]);
    EXPECT_EQ(restored["sets"][0]["seed"], "7");
    // The fit wrote no file of its own.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(b.dir.path("")), {}), 2);
}

// A fit with options (baseline, least-squares scale, mask text, one-sided
// bound) ends at the console program's final error with the same options
// file, shows its linear terms and keeps the options for the page and for
// the saved results file.
TEST(StudioHandlers, FitWithOptionsShowsLinearTerms) {
    Bench b;
    std::ofstream(b.dir.path("fit.toml")) << "baseline = 1\nscale = \"lsq\"\nmask = [[3445.0, 3455.0]]\n"
                                             "[bounds]\n\"1.lw_pp\" = [1.0, inf]\n";
    const std::string expected = consoleFinalError(b, "--fit-options fit.toml --seed 7");
    ASSERT_FALSE(expected.empty());

    const json options = {{"baseline", 1}, {"scale", "lsq"}, {"mask", " 3445-3455 "}, {"search", "none"},
                          {"bounds", {{"1.lw_pp", {"1", nullptr}}}}};
    b.post("/api/fit", {{"seed", 7}, {"options", options}});
    b.st->waitForFit();
    const json s = b.state();
    EXPECT_EQ(s["error"], expected);
    EXPECT_EQ(s["fit"]["finalError"], expected);
    ASSERT_EQ(s["fit"]["linear"].size(), 3u);
    const char* names[] = {"scale", "baseline.c0", "baseline.c1"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(s["fit"]["linear"][i]["name"], names[i]);
        EXPECT_TRUE(std::isfinite(std::stod(s["fit"]["linear"][i]["value"].get<std::string>())));
        EXPECT_TRUE(s["fit"]["linear"][i].contains("sigma"));
    }
    EXPECT_EQ(s["options"], json::parse(R"({"baseline": 1, "scale": "lsq", "mask": [["3445", "3455"]],
                                             "search": "none", "starts": 64, "bounds": {"1.lw_pp": ["1", null]}})"));
    b.post("/api/save");
    const json results = json::parse(pft::TempDir::read(b.dir.path("nitroxide_fit.json")));
    EXPECT_EQ(results["fit"]["options"]["baseline"], 1);
    EXPECT_EQ(results["fit"]["options"]["mask"], json::parse("[[3445.0, 3455.0]]"));
    EXPECT_EQ(results["fit"]["baseline"]["coefficients"].size(), 2u);
    char e[32];
    std::snprintf(e, sizeof e, "%.10f", static_cast<double>(results["final_error"].get<float>()));  // shortest text of a float
    EXPECT_EQ(e, expected);
    // A fit without options is the plain fit again.
    b.post("/api/fit", {{"seed", 7}});
    b.st->waitForFit();
    EXPECT_EQ(b.state()["fit"]["linear"], json::array());
    EXPECT_EQ(b.state()["options"]["baseline"], nullptr);
}

// Save writes the parameter file and the results file beside it, nothing
// else; the file reads back to the values shown.
TEST(StudioHandlers, SaveWritesParameterAndResultsFiles) {
    Bench b;
    b.post("/api/set", {{"name", "lw_pp"}, {"species", 1}, {"value", 3.9}});
    b.post("/api/set", {{"name", "A_z"}, {"species", 1}, {"nucleus", 1}, {"value", 31.25}});
    const json saved = b.post("/api/save");
    EXPECT_FALSE(saved["dirty"].get<bool>());
    EXPECT_EQ(saved["saved"], "saved nitroxide_fit.par and nitroxide_fit.json");
    const powderfit::Model m = powderfit::Model::read(b.par);
    EXPECT_EQ(m.get("lw_pp", 1), 3.9f);
    EXPECT_EQ(m.get("A_z", 1, 1), 31.25f);
    EXPECT_EQ(m.file("experiment"), "nitroxide_measured.txt");  // as the file named it
    const json results = json::parse(pft::TempDir::read(b.dir.path("nitroxide_fit.json")));
    EXPECT_EQ(results["format"], "powderfit-results");
    std::set<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(b.dir.path(""))) files.insert(e.path().filename().string());
    EXPECT_EQ(files, (std::set<std::string>{"nitroxide_fit.par", "nitroxide_fit.json", "nitroxide_measured.txt"}));
}

// Over a real socket: oversized bodies, malformed requests and foreign
// hosts are answered, and the server goes on serving.
TEST(StudioHttp, LimitsAndMalformedRequestsOverSocket) {
    Bench b;
    Served served(*b.st);
    studio::HttpServer& server = served.server;
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    httplib::Client c("127.0.0.1", server.port());
    c.set_connection_timeout(5);
    c.set_read_timeout(5);
    const httplib::Headers good = {{"Authorization", "Bearer " + kToken}, {"Origin", "http://" + host}};
    auto big = c.Post("/api/set", good, std::string(100000, 'x'), "application/json");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 413);
    auto none = c.Get("/api/state");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 403);
    httplib::Headers foreign = good;
    foreign.emplace("Host", "evil.example");
    auto rebound = c.Get("/api/state", foreign);
    ASSERT_TRUE(rebound);
    EXPECT_EQ(rebound->status, 403);
    // A request line that is not HTTP.
    {
        httplib::Client raw("127.0.0.1", server.port());
        auto junk = raw.Get("/\x01\x02 garbage");
        if (junk) {
            EXPECT_GE(junk->status, 400);
        }
    }
    auto ok = c.Get("/api/state", good);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_TRUE(json::parse(ok->body)["plot"]["sim"].is_array());
}

// Stop ends a long fit early with its best point; edits wait while it runs.
TEST(StudioHandlers, StopEndsARunningFit) {
    Bench b;
    startLongFit(b, 3);
    const Response busy = b.send(Bench::request("POST", "/api/set", R"({"name": "lw_pp", "species": 1, "value": 4})"));
    EXPECT_EQ(busy.status, 409);
    EXPECT_NE(errorOf(busy).find("a fit is running"), std::string::npos);
    for (int i = 0; i < 2000; ++i) {  // until the fit has moved (at most 10 s)
        const json p = json::parse(b.send(Bench::request("GET", "/api/fit")).body);
        if (p["evaluations"].get<int>() > 50) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    b.post("/api/stop");
    b.st->waitForFit();
    const json s = b.state();
    const std::string label = s["history"]["entries"].back()["label"];
    EXPECT_EQ(label, "fit, seed 3 (stopped)");
    EXPECT_TRUE(s["fit"]["cancelled"].get<bool>());
    EXPECT_LT(std::stod(s["error"].get<std::string>()), std::stod(s["history"]["entries"][0]["error"].get<std::string>()));
}

// Save writes no results over the parameter file, through no link the studio
// was not opened with, onto no input, and over no change someone else made
// since the studio opened the files: each is refused, saying why, and leaves
// every file as it was.
TEST(StudioSave, RefusesToOverwriteWhatItDoesNotOwn) {
    namespace fs = std::filesystem;
    using Setup = std::function<void(Bench&)>;
    const struct {
        const char* why;
        Setup setup;  // after the studio opened the file
        int status;
        const char* says;
    } cases[] = {
        {"a link planted at the results file",
         [](Bench& b) { fs::create_symlink(b.dir.path("victim.txt"), b.dir.path("nitroxide_fit.json")); }, 409,
         "nitroxide_fit.json is a symbolic link"},
        {"the parameter file replaced by a link",
         [](Bench& b) {
             fs::rename(b.par, b.dir.path("moved.par"));
             fs::create_symlink(b.dir.path("victim.txt"), b.par);
         },
         409, "nitroxide_fit.par has become a symbolic link"},
        {"the results file a hard link to the measured file",
         [](Bench& b) { fs::create_hard_link(b.dir.path("nitroxide_measured.txt"), b.dir.path("nitroxide_fit.json")); },
         409, "which the studio reads"},
        {"the parameter file edited outside",
         [](Bench& b) { std::ofstream(b.par, std::ios::app) << " "; }, 412,
         "nitroxide_fit.par changed outside the studio"},
        {"the results file written by another studio",
         [](Bench& b) { std::ofstream(b.dir.path("nitroxide_fit.json")) << "{}"; }, 412,
         "nitroxide_fit.json changed outside the studio"},
    };
    for (const auto& c : cases) {
        Bench b;
        std::ofstream(b.dir.path("victim.txt")) << "keep me";
        b.post("/api/set", {{"name", "lw_pp"}, {"species", 1}, {"value", 3.9}});
        c.setup(b);
        std::map<std::string, std::string> files;
        for (const auto& e : fs::directory_iterator(b.dir.path(""))) files[e.path().filename().string()] = pft::TempDir::read(e.path());
        const Response r = b.send(Bench::request("POST", "/api/save"));
        EXPECT_EQ(r.status, c.status) << c.why << ": " << r.body;
        EXPECT_NE(errorOf(r).find(c.says), std::string::npos) << c.why << ": " << r.body;
        for (const auto& [name, text] : files) EXPECT_EQ(pft::TempDir::read(b.dir.path(name)), text) << c.why << ": " << name;
        EXPECT_TRUE(b.state()["dirty"].get<bool>()) << c.why;
    }
}

// After the page has asked, Save overwrites an outside change; a parameter
// file that was a link when the studio opened it is the user's own link and
// is written through (the link stays).
TEST(StudioSave, OverwritesWhenAskedAndKeepsTheUsersLink) {
    namespace fs = std::filesystem;
    Bench b;
    std::ofstream(b.par, std::ios::app) << " ";
    b.post("/api/set", {{"name", "lw_pp"}, {"species", 1}, {"value", 3.9}});
    EXPECT_EQ(b.send(Bench::request("POST", "/api/save")).status, 412);
    b.post("/api/save", {{"overwrite", true}});
    EXPECT_EQ(powderfit::Model::read(b.par).get("lw_pp", 1), 3.9f);
    b.post("/api/set", {{"name", "lw_pp"}, {"species", 1}, {"value", 4.1}});
    b.post("/api/save");  // its own last save is no outside change

    Bench linked;
    fs::rename(linked.par, linked.dir.path("real.par"));
    fs::create_symlink("real.par", linked.par);
    linked.open();
    linked.post("/api/set", {{"name", "lw_pp"}, {"species", 1}, {"value", 3.9}});
    linked.post("/api/save");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(linked.par)));
    EXPECT_EQ(powderfit::Model::read(linked.dir.path("real.par").string()).get("lw_pp", 1), 3.9f);
}

// A parameter file named *.json keeps its parameters: the results go to
// NAME.results.json.
TEST(StudioSave, ParameterFileNamedJsonKeepsItsParameters) {
    Bench b(1000, 1000, "model.json");
    EXPECT_EQ(studio::resultsPathFor("a/model.json"), "a/model.results.json");
    EXPECT_EQ(studio::resultsPathFor("a/model.par"), "a/model.json");
    b.post("/api/set", {{"name", "lw_pp"}, {"species", 1}, {"value", 3.9}});
    EXPECT_EQ(b.post("/api/save")["saved"], "saved model.json and model.results.json");
    EXPECT_EQ(powderfit::Model::read(b.par).get("lw_pp", 1), 3.9f);
    EXPECT_EQ(json::parse(pft::TempDir::read(b.dir.path("model.results.json")))["format"], "powderfit-results");
}

// Temporary files a killed save left beside the parameter and results files
// are removed when the studio opens them again; other files stay.
TEST(StudioSave, LeftoversOfAKilledSaveAreRemovedAtStart) {
    Bench b;
    const struct {
        const char* name;
        bool removed;
    } cases[] = {
        {"nitroxide_fit.par.tmpAbC0123xyz", true},   // the parameter file's
        {"nitroxide_fit.json.tmp9ZzZzZzZz1", true},  // the results file's
        {"nitroxide_fit.par.tmpshort", false},       // not the writer's name
        {"nitroxide_fit.par.tmpAbC0123xy!", false},  // nor this
        {"other.par.tmpAbC0123xyz", false},          // another file's
    };
    for (const auto& c : cases) std::ofstream(b.dir.path(c.name)) << "half";
    b.open();
    for (const auto& c : cases) EXPECT_EQ(!std::filesystem::exists(b.dir.path(c.name)), c.removed) << c.name;
}

// After a fit with a baseline the plot shows what the fit compared: the
// measured trace without the baseline, whose mean squared difference from
// the simulation is the error shown, and the baseline apart; the two add up
// to the measured spectrum.
TEST(StudioHandlers, PlotAfterABaselineFitShowsWhatTheFitCompared) {
    Bench b;
    const std::vector<double> raw = b.state()["plot"]["measured"].get<std::vector<double>>();
    EXPECT_FALSE(b.state()["plot"].contains("baseline"));
    b.post("/api/fit", {{"seed", 7}, {"options", {{"baseline", 1}}}});
    b.st->waitForFit();
    const json plot = b.state()["plot"];
    const auto meas = plot["measured"].get<std::vector<double>>(), sim = plot["sim"].get<std::vector<double>>(),
               base = plot["baseline"].get<std::vector<double>>(), field = plot["field"].get<std::vector<double>>();
    ASSERT_EQ(meas.size(), raw.size());
    ASSERT_EQ(base.size(), raw.size());
    double sum = 0;
    for (std::size_t i = 0; i < meas.size(); ++i) {
        sum += (meas[i] - sim[i]) * (meas[i] - sim[i]);
        EXPECT_NEAR(meas[i] + base[i], raw[i], 1e-3) << i;
    }
    EXPECT_NEAR(sum / static_cast<double>(meas.size()), std::stod(b.state()["error"].get<std::string>()),
                1e-3 * std::stod(b.state()["error"].get<std::string>()));
    // An order-1 baseline is a straight line in the field.
    const double slope = (base.back() - base.front()) / (field.back() - field.front());
    EXPECT_NE(slope, 0.0);
    for (std::size_t i = 0; i < base.size(); i += 37) EXPECT_NEAR(base[i], base.front() + slope * (field[i] - field.front()), 1e-3) << i;
}

// Request bodies and headers over the limits are refused before they are
// buffered, whatever their framing: a chunked body is cut off at the limit
// (the rest never sent), a compressed body is not inflated, an endless
// header block and a flood of headers end at the header limit.
TEST(StudioHttp, OversizedRequestsAreRefusedBeforeBuffering) {
    Bench b;
    Served served(*b.st);
    const std::string host = "127.0.0.1:" + std::to_string(served.server.port());
    const std::string head = "POST /api/undo HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " + kToken +
                             "\r\nOrigin: http://" + host + "\r\n";
    std::string manyHeaders, chunks;
    for (int i = 0; i < 150; ++i) manyHeaders += "X-" + std::to_string(i) + ": 1\r\n";
    for (int i = 0; i < 4; ++i) chunks += "190\r\n" + std::string(400, ' ') + "\r\n";  // 1600 bytes, no last chunk
    const struct {
        std::string request;
        int status;
        const char* why;
    } cases[] = {
        {head + "Transfer-Encoding: chunked\r\n\r\n" + chunks, 413, "a chunked body over the limit, never ended"},
        {head + "Transfer-Encoding: chunked\r\n\r\n7fffffffffff\r\n", 413, "a chunk announcing more than the limit"},
        {head + "Content-Length: 18\r\nContent-Encoding: gzip\r\n\r\n" + std::string(18, '\0'), 415, "a gzip body is not inflated"},
        {head + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501, "an unknown transfer coding"},
        {head + "Content-Length: 100000\r\n\r\n", 413, "a length over the limit, body never sent"},
        {head + "X-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431, "one endless header"},
        {head + manyHeaders + "\r\n", 431, "too many headers"},
        {head + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n{}", 400, "two framings"},
        {"GET /api/state HTTP/2.0\r\nHost: " + host + "\r\n\r\n", 505, "another HTTP version"},
        {head + "Transfer-Encoding: chunked\r\n\r\n2;x=y\r\n{}\r\n0\r\nX-Trailer: 1\r\n\r\n", 409, "a small chunked body is read (nothing to undo)"},
    };
    for (const auto& c : cases) {
        Raw raw(served.server.port());
        raw.send(c.request);
        EXPECT_EQ(raw.status(), c.status) << c.why;
    }
}

// Slow clients hold no thread and get a fixed time for their request: with
// many connections that never finish their headers open, the page's
// requests are answered at once, and the slow ones are closed when their
// time is up.
TEST(StudioHttp, SlowConnectionsTimeOutAndBlockNoOne) {
    Bench b;
    studio::HttpLimits limits = Served::small();
    limits.requestSeconds = 1;
    Served served(*b.st, limits);
    std::vector<std::unique_ptr<Raw>> slow;
    for (int i = 0; i < 40; ++i) {
        slow.push_back(std::make_unique<Raw>(served.server.port()));
        slow.back()->send("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:");
    }
    const auto t0 = std::chrono::steady_clock::now();
    httplib::Client c("127.0.0.1", served.server.port());
    c.set_read_timeout(5);
    const auto ok = c.Get("/api/state", {{"Authorization", "Bearer " + kToken}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.9);
    for (const auto& s : slow) EXPECT_EQ(s->receive(), "");  // closed by the server within its second
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 4.5);
}

// A second server on a port in use says that the port is taken and does
// not start (no sharing of the port between two studios).
TEST(StudioHttp, TakenPortIsRefused) {
    Bench b;
    Served first(*b.st);
    try {
        studio::HttpServer second(*b.st, "127.0.0.1", first.server.port());
        ADD_FAILURE() << "a second server started on port " << first.server.port();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("port " + std::to_string(first.server.port()) + " is taken"), std::string::npos)
            << e.what();
    }
}

// The printed address works and the Host check takes it: the bound address
// itself for another loopback address; for every address, also this
// computer's name and addresses, which the warning names.
TEST(StudioHttp, PrintedAddressIsTheOneTheHostCheckTakes) {
    const struct {
        const char* bind;
        std::vector<std::string> in, out;
    } cases[] = {
        {"127.0.0.1", {"127.0.0.1:80", "localhost:80"}, {}},
        {"127.0.0.2", {"127.0.0.2:80"}, {"127.0.0.1:80", "localhost:80"}},  // 127.0.0.1 does not reach it
        {"::1", {"[::1]:80", "localhost:80"}, {"127.0.0.1:80"}},
        {"0.0.0.0", {"127.0.0.1:80", "localhost:80"}, {"[::1]:80"}},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> h = studio::allowedHosts(c.bind, 80);
        for (const std::string& x : c.in) EXPECT_NE(std::find(h.begin(), h.end(), x), h.end()) << c.bind << " " << x;
        for (const std::string& x : c.out) EXPECT_EQ(std::find(h.begin(), h.end(), x), h.end()) << c.bind << " " << x;
    }
    char name[256] = "";
    ::gethostname(name, sizeof name - 1);
    const std::vector<std::string> all = studio::allowedHosts("0.0.0.0", 80);
    EXPECT_NE(std::find(all.begin(), all.end(), lower(name) + ":80"), all.end());

    Bench b;
    b.open(1000, 1000, "127.0.0.2");
    Served served(*b.st, Served::small(), "127.0.0.2");
    const std::string url = b.st->url(), base = "http://127.0.0.2:" + std::to_string(served.server.port());
    EXPECT_EQ(url, base + "/#token=" + kToken);
    Raw raw(served.server.port(), "127.0.0.2");
    raw.send("GET /api/state HTTP/1.1\r\nHost: " + base.substr(7) + "\r\nAuthorization: Bearer " + kToken + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(raw.status(), 200);
}
