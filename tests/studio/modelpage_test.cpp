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
    pft::TempDir dir;
    std::unique_ptr<studio::Studio> st;

    ModelBench() {
        std::filesystem::create_directories(dir.path("models"));
        const std::string species = "[[species]]\nname = \"R\"\ng = [2.004, 2.004]\nlw_gauss = 4.0\n";
        for (const char* band : {"X", "Y"}) {
            const auto sim = powderfit::ModelFile::fromText(
                                 "[[spectrum]]\nfrequency = 9.5\nfield = [3350.0, 3430.0]\npoints = 100\n" + species, "t.toml")
                                 .simulate(0);
            std::string text;
            for (std::size_t i = 0; i < sim.field.size(); ++i)
                text += std::to_string(sim.field[i]) + " " + std::to_string(2 * sim.intensity[i] + 0.002 * std::sin(5.0 * static_cast<double>(i))) + "\n";
            dir.file(std::string("models/") + band + ".txt", text);
        }
        std::filesystem::copy_file(dir.path("models/X.txt"), dir.path("outside.txt"));
        dir.file("models/m.toml", "[[spectrum]]\nname = \"X\"\nfrequency = 9.5\nmeasured = \"X.txt\"\nbaseline = 0\n"
                                  "[[spectrum]]\nname = \"Y\"\nfrequency = 9.5\nmeasured = \"Y.txt\"\n" + species +
                                      "[vary]\n\"R.lw_gauss\" = [1.0, 10.0]\n\"R.g_perp\" = [2.0, 2.01]\n"
                                      "[tie]\n\"R.g_par\" = \"R.g_perp\"\n");
        studio::Config c;
        c.parfile = c.modelFile = dir.path("models/m.toml").string();
        c.port = 8080;
        c.token = pft::kStudioToken;
        c.maxBody = 1000;
        st = std::make_unique<studio::Studio>(c);
    }
    static Request request(const std::string& method, const std::string& path, const std::string& body = "") {
        return pft::pageRequest(method, path, body);
    }
    Response send(const Request& r) { return st->handle(r); }
    json state() { return json::parse(send(request("GET", "/api/model")).body); }
};

}  // namespace

TEST(StudioModelPage, ShowsEverySpectrumAndFitsWithCorrelations) {
    ModelBench b;
    const json s = b.state();
    ASSERT_EQ(s["spectra"].size(), 2u);
    EXPECT_EQ(s["spectra"][0]["name"], "X");
    EXPECT_EQ(s["spectra"][1]["residual"].size(), 100u);
    EXPECT_EQ(b.send(ModelBench::request("GET", "/")).body.find("model.js") != std::string::npos, true);

    const Response r = b.send(ModelBench::request("POST", "/api/model/fit", R"({"seed": 3})"));
    ASSERT_EQ(r.status, 200) << r.body;
    const Response again = b.send(ModelBench::request("POST", "/api/model/fit", "{}"));
    EXPECT_TRUE(again.status == 409 || again.status == 200) << again.body;  // refused while the first runs
    json f = b.state();
    for (int i = 0; i < 500 && f["fitting"] == true; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        f = b.state();
    }
    ASSERT_TRUE(f.contains("fit")) << f.dump();
    const json& fit = f["fit"];
    EXPECT_EQ(fit["correlation"]["names"], (json{"R.lw_gauss", "R.g_perp"}));
    EXPECT_NEAR(fit["correlation"]["matrix"][0][0].get<double>(), 1.0, 1e-12);
    ASSERT_EQ(fit["parameters"].size(), 3u);  // two fitted, one tied
    EXPECT_NEAR(fit["parameters"][0]["value"].get<double>(), 4.0, 0.05);
    EXPECT_EQ(fit["parameters"][2]["tied"], "R.g_perp");
    EXPECT_EQ(f["spectra"][0]["baseline"].size(), 100u);
    EXPECT_FALSE(f["spectra"][1].contains("baseline"));  // none fitted there
}

TEST(StudioModelPage, RequestsKeepTheGateAndMeasuredFilesStayInTheModelsFolder) {
    ModelBench b;
    Request noToken = ModelBench::request("GET", "/api/model");
    noToken.headers.erase("authorization");
    EXPECT_EQ(b.send(noToken).status, 403);
    Request foreign = ModelBench::request("GET", "/api/model");
    foreign.headers["host"] = "evil.example:8080";
    EXPECT_EQ(b.send(foreign).status, 403);
    Request noOrigin = ModelBench::request("POST", "/api/model/fit", "{}");
    noOrigin.headers.erase("origin");
    EXPECT_EQ(b.send(noOrigin).status, 403);
    EXPECT_EQ(b.send(ModelBench::request("POST", "/api/model/fit", std::string(2000, ' '))).status, 413);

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
    for (const Case& c : cases) {
        const Response r = b.send(ModelBench::request("POST", "/api/model/measured", c.body));
        EXPECT_EQ(r.status, c.status) << c.why << ": " << r.body;
    }
    EXPECT_EQ(b.state()["measured"], (json{"X.txt", "X.txt"}));  // only the first case took
}
