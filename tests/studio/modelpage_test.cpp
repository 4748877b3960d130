// The studio's page of a model file, through Studio::handle as the HTTP
// layer calls it: the gate holds for its requests, a fit runs and leaves its
// parameters and correlation matrix, and a measured file is taken only from
// the model's own folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "powderfit/modelfile.hpp"
#include "studio/studio.hpp"
#include "studio/page_request.hpp"
#include "testutil.hpp"

namespace {

using nlohmann::json;
using studio::Request;
using studio::Response;


// Two spectra of one narrow line (measured: twice the model with a ripple)
// in models/, a spectrum file outside it, and a studio on the model.
struct ModelBench {
    // The temporary folder the studio reads its model and spectrum files from.
    pft::TempDir dir;
    std::unique_ptr<studio::Studio> st;

    ModelBench() {
        std::filesystem::create_directories(dir.path("models"));
        // One species R. Both spectrum files are simulated from it, and the model file reuses the
        // same text.
        const std::string species = "[[species]]\nname = \"R\"\ng = [2.004, 2.004]\nlw_gauss = 4.0\n";
        // X and Y get identical data: 100 points over 3350..3430 G at 9.5 GHz, the simulated
        // intensity doubled plus a ripple of amplitude 0.002.
        for (const char* band : {"X", "Y"}) {
            const auto sim = powderfit::ModelFile::fromText(
                                 "[[spectrum]]\nfrequency = 9.5\nfield = [3350.0, 3430.0]\npoints = 100\n" + species, "t.toml")
                                 .simulate(0);
            std::string text;
            for (std::size_t i = 0; i < sim.field.size(); ++i)
                text += std::to_string(sim.field[i]) + " " + std::to_string(2 * sim.intensity[i] + 0.002 * std::sin(5.0 * static_cast<double>(i))) + "\n";
            dir.file(std::string("models/") + band + ".txt", text);
        }
        // A copy outside models/, used to check that paths leading out of the folder are refused.
        std::filesystem::copy_file(dir.path("models/X.txt"), dir.path("outside.txt"));
        // X fits a baseline and Y none. lw_gauss and g_perp vary within bounds and g_par is tied
        // to g_perp, so a fit has two free parameters and three reported ones.
        dir.file("models/m.toml", "[[spectrum]]\nname = \"X\"\nfrequency = 9.5\nmeasured = \"X.txt\"\nbaseline = 0\n"
                                  "[[spectrum]]\nname = \"Y\"\nfrequency = 9.5\nmeasured = \"Y.txt\"\n" + species +
                                      "[vary]\n\"R.lw_gauss\" = [1.0, 10.0]\n\"R.g_perp\" = [2.0, 2.01]\n"
                                      "[tie]\n\"R.g_par\" = \"R.g_perp\"\n");
        studio::Config c;
        c.parfile = c.modelFile = dir.path("models/m.toml").string();
        c.port = 8080;
        c.token = pft::kStudioToken;
        // A 1000-byte body limit, which the 2000-byte bodies below exceed.
        c.maxBody = 1000;
        st = std::make_unique<studio::Studio>(c);
    }
    static Request request(const std::string& method, const std::string& path, const std::string& body = "") {
        // pageRequest builds a request that passes the gate, and the gate tests remove or alter
        // its headers to see it refused.
        return pft::pageRequest(method, path, body);
    }
    Response send(const Request& r) { return st->handle(r); }
    // Parses the page's whole state from GET /api/model. nlohmann throws if the body is not JSON.
    json state() { return json::parse(send(request("GET", "/api/model")).body); }
};

}  // namespace

TEST(StudioModelPage, ShowsEverySpectrumAndFitsWithCorrelations) {
    ModelBench b;
    const json s = b.state();
    ASSERT_EQ(s["spectra"].size(), 2u);
    EXPECT_EQ(s["spectra"][0]["name"], "X");
    // The residual holds one value per measured point, 100 here.
    EXPECT_EQ(s["spectra"][1]["residual"].size(), 100u);
    // The page's HTML must load model.js.
    EXPECT_EQ(b.send(ModelBench::request("GET", "/")).body.find("model.js") != std::string::npos, true);

    // The fit runs in the background, so the state is polled until fitting turns false.
    const Response r = b.send(ModelBench::request("POST", "/api/model/fit", R"({"seed": 3})"));
    ASSERT_EQ(r.status, 200) << r.body;
    const Response again = b.send(ModelBench::request("POST", "/api/model/fit", "{}"));
    EXPECT_TRUE(again.status == 409 || again.status == 200) << again.body;  // refused while the first runs
    json f = b.state();
    // Polls up to 500 times at 20 ms, about 10 s in all.
    for (int i = 0; i < 500 && f["fitting"] == true; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        f = b.state();
    }
    ASSERT_TRUE(f.contains("fit")) << f.dump();
    const json& fit = f["fit"];
    // Only varied parameters enter the correlation matrix, in the order of the vary table, and its
    // diagonal is 1.
    EXPECT_EQ(fit["correlation"]["names"], (json{"R.lw_gauss", "R.g_perp"}));
    EXPECT_NEAR(fit["correlation"]["matrix"][0][0].get<double>(), 1.0, 1e-12);
    ASSERT_EQ(fit["parameters"].size(), 3u);  // two fitted, one tied
    // The measured data are the model doubled plus a 0.002 ripple, so the fitted width must land
    // within 0.05 of the true 4 G.
    EXPECT_NEAR(fit["parameters"][0]["value"].get<double>(), 4.0, 0.05);
    EXPECT_EQ(fit["parameters"][2]["tied"], "R.g_perp");
    // X's fitted baseline holds one value per point.
    EXPECT_EQ(f["spectra"][0]["baseline"].size(), 100u);
    EXPECT_FALSE(f["spectra"][1].contains("baseline"));  // none fitted there
}

// Each method and path of the model page gets the answer of its handler;
// every other path of the interface, by any method the gate lets through, is
// "no such request".  An error's body is compared whole.
TEST(StudioModelPage, EachMethodAndPathGetsItsHandlersAnswer) {
    ModelBench b;
    // Any method other than GET or POST gets 405, even on a known path. A known path asked by the
    // wrong one of the two gets 404. /api/state and /api/set belong to the parameter file's page
    // and are not served here.
    pft::expectPageAnswers([&](const Request& r) { return b.send(r); }, {
        {"GET", "/", "", 200, ""},                                     // the model page's own file
        {"GET", "/nothing.js", "", 404, "no such page: /nothing.js"},  // no such file
        {"POST", "/", "", 405, "only GET and POST are served"},        // the page's files by GET only
        {"PUT", "/api/model", "", 405, "only GET and POST are served"},
        {"GET", "/api/model", "", 200, ""},
        {"POST", "/api/model", "", 404, "no such request: POST /api/model"},          // a GET path by POST
        {"GET", "/api/model/fit", "", 404, "no such request: GET /api/model/fit"},    // a POST path by GET
        {"GET", "/api/state", "", 404, "no such request: GET /api/state"},            // the parameter file's page
        {"POST", "/api/set", "{}", 404, "no such request: POST /api/set"},
        {"POST", "/api/model/nothing", "x", 404, "no such request: POST /api/model/nothing"},  // the path before the body
        {"POST", "/api/model/text", "x", 400, "the request body must be a JSON object"},
        {"POST", "/api/model/save", "[1]", 400, "the request body must be a JSON object"},
        {"POST", "/api/model/stop", "", 200, ""},  // nothing to stop
        {"POST", "/api/model/fit", R"({"seed": -1})", 400, "'seed' must be a whole number from 0 to 2147483647"},
        {"POST", "/api/model/measured", "{}", 400, "'spectrum' must be a spectrum's index"},
        {"POST", "/api/model/text", "{}", 400, "'text' must be the model file's text"},
        {"POST", "/api/model/value", "{}", 400, "'path' must be a parameter's path, such as \"R.lw_gauss\""},
        {"POST", "/api/model/vary", R"({"path": "R.lw_gauss"})", 400, "'vary' must be true or false"},
        {"POST", "/api/model/tie", R"({"path": "R.g_par"})", 400, "'expression' must be the tie's expression (\"\" removes the tie)"},
    });
}

TEST(StudioModelPage, RequestsKeepTheGateAndMeasuredFilesStayInTheModelsFolder) {
    ModelBench b;
    Request noToken = ModelBench::request("GET", "/api/model");
    // Without the authorization header, even a GET is refused.
    noToken.headers.erase("authorization");
    EXPECT_EQ(b.send(noToken).status, 403);
    Request foreign = ModelBench::request("GET", "/api/model");
    // A host header naming another server is refused.
    foreign.headers["host"] = "evil.example:8080";
    EXPECT_EQ(b.send(foreign).status, 403);
    Request noOrigin = ModelBench::request("POST", "/api/model/fit", "{}");
    // A POST also needs its origin header.
    noOrigin.headers.erase("origin");
    EXPECT_EQ(b.send(noOrigin).status, 403);
    // A body of 2000 spaces exceeds maxBody and gets 413.
    EXPECT_EQ(b.send(ModelBench::request("POST", "/api/model/fit", std::string(2000, ' '))).status, 413);

    // link.txt lies inside the folder but points to outside.txt, so the folder check must follow
    // links.
    std::filesystem::create_symlink(b.dir.path("outside.txt"), b.dir.path("models/link.txt"));
    struct Case {
        std::string body;
        int status;
        const char* why;
    } cases[] = {
        {R"({"spectrum": 1, "file": "X.txt"})", 200, "a file of the folder"},
        {R"({"spectrum": 1, "file": "../outside.txt"})", 400, "a path out of the folder"},
        {R"({"spectrum": 1, "file": ")" + b.dir.path("outside.txt").string() + R"("})", 400, "an absolute path"},
        {R"({"spectrum": 1, "file": "link.txt"})", 400, "a link that leads out of the folder"},
        {R"({"spectrum": 1, "file": ".hidden"})", 400, "a hidden file"},
        {R"({"spectrum": 1, "file": "none.txt"})", 400, "a file that is not there"},
        {R"({"spectrum": 1, "file": "m.toml"})", 400, "a file that is no spectrum"},
        {R"({"spectrum": 7, "file": "X.txt"})", 400, "no such spectrum"},
        {R"({"spectrum": "1", "file": "X.txt"})", 400, "an index of the wrong type"},
    };
    // Spectrum index 1 is Y, and only the first case may set its file. That is why both spectra
    // end up naming X.txt.
    for (const Case& c : cases) {
        const Response r = b.send(ModelBench::request("POST", "/api/model/measured", c.body));
        EXPECT_EQ(r.status, c.status) << c.why << ": " << r.body;
    }
    EXPECT_EQ(b.state()["measured"], (json{"X.txt", "X.txt"}));  // only the first case took
}

// A model text sent from the page replaces the model only when the reader
// takes it and every file it names lies in the model's folder; Save writes
// the model over its file, and the gate holds for these requests too.
TEST(StudioModelPage, AnEditedModelTextIsCheckedBeforeItReplacesTheModelAndSaveWritesIt) {
    ModelBench b;
    // The model text as the page holds it. Every refused case must leave it unchanged.
    const std::string before = b.state()["text"].get<std::string>();
    auto withText = [](const std::string& text) { return json{{"text", text}}.dump(); };
    std::string edited = before;
    // Replaces the 12 characters of "lw_gauss = 4" with the same-length "lw_gauss = 6". The vary
    // table quotes the name, so the first match is the species line.
    edited.replace(edited.find("lw_gauss = 4"), 12, "lw_gauss = 6");
    std::string outside = before;
    // These three swap Y's 7-character quoted file name for a path the page must refuse.
    outside.replace(outside.find("\"Y.txt\""), 7, "\"../outside.txt\"");
    std::string absolute = before;
    absolute.replace(absolute.find("\"Y.txt\""), 7, "\"" + b.dir.path("outside.txt").string() + "\"");
    std::string missing = before;
    missing.replace(missing.find("\"Y.txt\""), 7, "\"none.txt\"");
    struct Case {
        std::string body;
        int status;
        const char* why;
    } cases[] = {
        {withText(before + "[[species]]\nname = \"R\"\n"), 400, "a species named twice (the reader's rule)"},
        {withText(before + "bogus = 1\n"), 400, "an unknown key"},
        {withText("[[spectrum]\n"), 400, "no TOML"},
        {withText(outside), 400, "a measured file out of the folder"},
        {withText(absolute), 400, "a measured file by an absolute path out of the folder"},
        {withText(missing), 400, "a measured file that is not there"},
        {R"({"text": 7})", 400, "no text"},
        {withText(edited), 200, "a changed line width"},
    };
    for (const Case& c : cases) {
        const Response r = b.send(ModelBench::request("POST", "/api/model/text", c.body));
        EXPECT_EQ(r.status, c.status) << c.why << ": " << r.body;
        if (c.status != 200) {
            EXPECT_EQ(b.state()["text"], before) << c.why;  // the model stayed
        }
    }
    // Only the last case was accepted, so the model now holds the edited text.
    EXPECT_EQ(b.state()["text"], edited);

    // Save is gated like every other request.
    Request noToken = ModelBench::request("POST", "/api/model/save", "{}");
    noToken.headers.erase("authorization");
    EXPECT_EQ(b.send(noToken).status, 403);
    // An oversized text is refused by its size alone.
    EXPECT_EQ(b.send(ModelBench::request("POST", "/api/model/text", withText(std::string(2000, 'x')))).status, 413);
    ASSERT_EQ(b.send(ModelBench::request("POST", "/api/model/save", "{}")).status, 200);
    // Reading the file back must give exactly the edited text.
    EXPECT_EQ(powderfit::ModelFile::read(b.dir.path("models/m.toml").string()).text(), edited);
    for (const auto& e : std::filesystem::directory_iterator(b.dir.path("models")))  // nothing left beside it
        EXPECT_TRUE(e.path().extension() == ".txt" || e.path().filename() == "m.toml") << e.path();
}

// While a fit runs the page refuses changes (409); stop ends the fit at its
// next evaluation, and the page shows the fit it ended with and says it was
// stopped.
TEST(StudioModelPage, ChangesWhileAFitRunsConflictAndStopEndsItPromptly) {
    ModelBench b;
    std::string text = b.state()["text"].get<std::string>();
    // A random search of 100000 starts keeps the fit running long enough for the requests below.
    ASSERT_EQ(b.send(ModelBench::request("POST", "/api/model/text",
                                         json{{"text", text + "[fit]\nsearch = \"random\"\nstarts = 100000\n"}}.dump()))
                  .status,
              200);
    ASSERT_EQ(b.send(ModelBench::request("POST", "/api/model/fit", "{}")).status, 200);
    // While it runs, a change the page would otherwise take is a conflict.
    const struct {
        const char* path;
        std::string body;
        const char* why;
    } whileFitting[] = {
        {"/api/model/fit", "{}", "a second fit"},
        {"/api/model/text", json{{"text", text}}.dump(), "a new model text"},
        {"/api/model/value", R"({"path": "R.lw_gauss", "value": 5})", "an edit by path"},
        {"/api/model/measured", R"({"spectrum": 1, "file": "X.txt"})", "another measured file"},
    };
    // Every change must be refused with 409 and the same error text while the fit runs.
    for (const auto& c : whileFitting) {
        const Response r = b.send(ModelBench::request("POST", c.path, c.body));
        EXPECT_EQ(r.status, 409) << c.why << ": " << r.body;
        EXPECT_EQ(json::parse(r.body).value("error", ""), "a fit is running") << c.why;
    }
    // Waits 100 ms so the fit is well under way before it is stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Time counts from the stop request, and the fit must end within 3 s of it.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(b.send(ModelBench::request("POST", "/api/model/stop", "{}")).status, 200);
    json f = b.state();
    // Polls up to 500 times at 10 ms.
    for (int i = 0; i < 500 && f["fitting"] == true; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        f = b.state();
    }
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 3.0);
    ASSERT_TRUE(f.contains("fit")) << f.dump();
    // The ended fit is still reported, and its warnings must mention that it was stopped.
    EXPECT_NE(f["fit"]["warnings"].dump().find("stopped"), std::string::npos) << f["fit"].dump();
}

// Each species' own trace is on the spectrum's measured scale: before and
// after the fit, the traces of two species add up to the simulation less
// its baseline (X has a constant one, Y none).
TEST(StudioModelPage, SpeciesTracesAddUpToTheSimulationOnTheMeasuredScale) {
    ModelBench b;
    // Adds species T at g 2.010 with width 6 G and half weight, so each spectrum shows two traces.
    const std::string text = b.state()["text"].get<std::string>() +
                             "[[species]]\nname = \"T\"\ng = [2.010, 2.010]\nlw_gauss = 6.0\nweight = 0.5\n";
    ASSERT_EQ(b.send(ModelBench::request("POST", "/api/model/text", json{{"text", text}}.dump())).status, 200);
    auto check = [](const json& s, const char* when) {
        for (const json& sp : s["spectra"]) {
            ASSERT_EQ(sp["species"].size(), 2u) << when;
            EXPECT_EQ(sp["species"][1]["name"], "T");
            const std::size_t n = sp["sim"].size();
            std::vector<double> rest(n);
            double big = 0;
            for (std::size_t i = 0; i < n; ++i) {
                // rest is the simulation minus both species traces, which must leave only the
                // baseline.
                rest[i] = sp["sim"][i].get<double>() - sp["species"][0]["y"][i].get<double>() - sp["species"][1]["y"][i].get<double>();
                // big is the largest |sim|, used to scale the tolerance.
                big = std::max(big, std::fabs(sp["sim"][i].get<double>()));
            }
            for (std::size_t i = 0; i < n; ++i) {
                // A fitted baseline is compared point by point. Without one, X's baseline is
                // constant, so its first residue stands for every point, and Y's baseline is zero.
                const double base = sp.contains("baseline") ? sp["baseline"][i].get<double>() : sp["name"] == "X" ? rest[0] : 0.0;
                // The tolerance is 1e-9 of the largest simulated magnitude.
                EXPECT_NEAR(rest[i], base, 1e-9 * big) << when << " " << sp["name"] << " at " << i;
            }
        }
    };
    check(b.state(), "before the fit");
    ASSERT_EQ(b.send(ModelBench::request("POST", "/api/model/fit", "{}")).status, 200);
    json f = b.state();
    // Polls up to 500 times at 20 ms for the fit to end.
    for (int i = 0; i < 500 && f["fitting"] == true; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        f = b.state();
    }
    ASSERT_TRUE(f.contains("fit")) << f.dump();
    check(f, "after the fit");
}

// Edits by parameter path: good ones change the model (and its text), bad
// ones are refused with the model unchanged.
TEST(StudioModelPage, EditsByPathAreCheckedAndOnlyGoodOnesChangeTheModel) {
    ModelBench b;
    // request names the endpoint under /api/model/.
    struct Case {
        const char* request;
        std::string body;
        int status;
        const char* why;
    } cases[] = {
        {"value", R"({"path": "R.lw_gauss", "value": 5.5})", 200, "a line width"},
        {"value", R"({"path": "X.offset", "value": -1.5})", 200, "a spectrum's own value"},
        {"value", R"({"path": "R.nope", "value": 1})", 400, "no such parameter"},
        {"value", R"({"path": "R.lw_gauss", "value": "5"})", 400, "a value that is no number"},
        {"value", R"({"path": "R.lw_gauss", "value": 1e999})", 400, "a value that is not finite (JSON reads it as inf)"},
        {"value", R"({"path": "R.lw_gauss", "value": -3})", 400, "a negative width (the reader's rule)"},
        {"value", R"({"value": 1})", 400, "no path"},
        {"vary", R"({"path": "X.offset", "vary": true, "bounds": [-5, 5]})", 200, "a new varied parameter with bounds"},
        {"vary", R"({"path": "R.g_perp", "vary": false})", 200, "no longer varied (a tie may follow a fixed one)"},
        {"vary", R"({"path": "R.lw_gauss", "vary": true, "bounds": [1]})", 400, "bounds of one number"},
        {"vary", R"({"path": "R.lw_gauss", "vary": true, "bounds": [10, 1]})", 400, "bounds the wrong way round"},
        {"vary", R"({"path": "R.lw_gauss", "vary": "yes"})", 400, "vary that is no boolean"},
        {"tie", R"({"path": "R.g_par", "expression": ""})", 200, "a tie removed"},
        {"tie", R"({"path": "R.weight", "expression": "2 * R.lw_gauss"})", 200, "a new tie"},
        {"tie", R"({"path": "R.weight", "expression": 3})", 400, "an expression that is no text"},
        {"tie", R"({"path": "R.nope", "expression": "R.lw_gauss"})", 400, "a tie of no parameter"},
    };
    for (const Case& c : cases) {
        // The text is read again before each case, because accepted cases change it.
        const std::string before = b.state()["text"].get<std::string>();
        const Response r = b.send(ModelBench::request("POST", std::string("/api/model/") + c.request, c.body));
        EXPECT_EQ(r.status, c.status) << c.why << ": " << r.body;
        if (c.status != 200) {
            EXPECT_EQ(b.state()["text"], before) << c.why;  // unchanged
        }
    }
    // Reparses the final text to check what the accepted edits left.
    const auto model = powderfit::ModelFile::fromText(b.state()["text"].get<std::string>(), b.dir.path("models/m.toml").string());
    // The value 5.5 comes from the first case; the refused widths after it changed nothing.
    EXPECT_EQ(model.value("R.lw_gauss"), 5.5);
    EXPECT_EQ(model.value("X.offset"), -1.5);
    // R.g_perp was set fixed and X.offset was added, leaving two varied parameters.
    EXPECT_EQ(model.varied(), 2u);  // R.lw_gauss and X.offset
    const std::string text = model.text();
    // The empty expression removed the tie on R.g_par, and R.weight carries the new tie as
    // written.
    EXPECT_EQ(text.find("\"R.g_par\" ="), std::string::npos) << text;
    EXPECT_NE(text.find("\"R.weight\" = \"2 * R.lw_gauss\""), std::string::npos) << text;
}
