#include <gtest/gtest.h>
#include <httplib.h>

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
#include "testutil.hpp"

namespace {

using nlohmann::json;
using studio::Request;
using studio::Response;

const std::string kToken = "0123456789abcdef0123456789abcdef";
const std::string kHost = "127.0.0.1:8080";

// A scratch copy of the nitroxide fit example and a studio on it.
struct Bench {
    pft::TempDir dir;
    std::string par;
    std::unique_ptr<studio::Studio> st;

    explicit Bench(double rate = 1000, double burst = 1000) {
        const std::string ex = POWDERFIT_EXAMPLES;
        for (const char* f : {"nitroxide_fit.par", "nitroxide_measured.txt"})
            std::filesystem::copy_file(ex + "/" + f, dir.path(f));
        par = dir.path("nitroxide_fit.par").string();
        studio::Config c;
        c.parfile = par;
        c.port = 8080;
        c.token = kToken;
        c.ratePerSecond = rate;
        c.burst = burst;
        c.maxBody = 1000;
        st = std::make_unique<studio::Studio>(c);
    }

    // A request the page would send: right Host, token cookie, Origin on POST.
    static Request request(const std::string& method, const std::string& path, const std::string& body = "") {
        Request r;
        r.method = method;
        r.path = path;
        r.body = body;
        r.headers = {{"host", kHost}, {"cookie", "other=1; studio_8080=" + kToken}};
        if (method == "POST") r.headers["origin"] = "http://" + kHost;
        return r;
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

std::string errorOf(const Response& r) {
    const json j = json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "";
}

}  // namespace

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
        {"GET", "/api/state", [](Request& r) { r.headers.erase("cookie"); }, 403, "access token"},  // no token
        {"GET", "/api/state", [](Request& r) { r.headers["cookie"] = "studio_8080=" + std::string(32, '0'); }, 403, "access token"},  // wrong token
        {"GET", "/api/state", [](Request& r) { r.headers["cookie"] = "studio_9999=" + kToken; }, 403, "access token"},  // another studio's cookie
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

// The token in the printed URL becomes a cookie the page's scripts cannot
// read and other sites' requests do not carry, and leaves the address bar.
TEST(StudioHandlers, TokenInUrlBecomesStrictCookie) {
    Bench b;
    Request r = Bench::request("GET", "/");
    r.headers.erase("cookie");
    r.query["token"] = kToken;
    const Response res = b.send(r);
    EXPECT_EQ(res.status, 303);
    std::map<std::string, std::string> h(res.headers.begin(), res.headers.end());
    EXPECT_EQ(h["Location"], "/");
    EXPECT_EQ(h["Set-Cookie"], "studio_8080=" + kToken + "; Path=/; HttpOnly; SameSite=Strict");
    const Response page = b.send(Bench::request("GET", "/"));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.type, "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<script type=\"module\" src=\"/app.js\">"), std::string::npos);
    for (const char* asset : {"/app.js", "/plot.js", "/style.css"}) EXPECT_EQ(b.send(Bench::request("GET", asset)).status, 200) << asset;
}

TEST(StudioHandlers, RateLimitAnswers429) {
    Bench b(1e-9, 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(b.send(Bench::request("GET", "/api/state")).status, 200);
    const Response r = b.send(Bench::request("GET", "/api/state"));
    EXPECT_EQ(r.status, 429);
    EXPECT_NE(errorOf(r).find("too many"), std::string::npos);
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
    studio::HttpServer server(*b.st, "127.0.0.1", 0, 1000);
    std::thread t([&] { server.run(); });
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    httplib::Client c("127.0.0.1", server.port());
    c.set_connection_timeout(5);
    c.set_read_timeout(5);
    const httplib::Headers good = {{"Cookie", "studio_" + std::to_string(server.port()) + "=" + kToken},
                                   {"Origin", "http://" + host}};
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
    server.stop();
    t.join();
}

// Stop ends a long fit early with its best point; edits wait while it runs.
TEST(StudioHandlers, StopEndsARunningFit) {
    Bench b;
    b.post("/api/set", {{"name", "tolerance"}, {"value", 0}});  // every restart runs to its iteration limit
    b.post("/api/set", {{"name", "max_iterations"}, {"value", 998}});
    b.post("/api/set", {{"name", "restarts"}, {"value", 9}});
    b.post("/api/fit", {{"seed", 3}});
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
