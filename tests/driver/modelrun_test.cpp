// The console program's run of a model file: summary, CSV, results, and the
// parameter file written as a model file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>

#include "api/modelfit.hpp"
#include "driver/modelrun.hpp"
#include "powderfit/modelfile.hpp"
#include "testutil.hpp"
#include "modelfile/modelfile.hpp"
#include "textio/fixed.hpp"

namespace {

std::vector<std::vector<std::string>> csvRows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> cells;
        std::string cell;
        std::istringstream l(line);
        while (std::getline(l, cell, ',')) cells.push_back(cell);
        if (!line.empty() && line.back() == ',') cells.push_back("");
        rows.push_back(cells);
    }
    return rows;
}

// A measured spectrum 3 x the model's + 5 on an uneven axis of its own: the
// run simulates at the file's fields, solves scale and baseline, and the CSV
// and results say so; masked points are marked and left out of the error.
TEST(ModelRun, AMeasuredFileIsComparedOnItsOwnFieldsWithScaleAndBaselineSolved) {
    pft::TempDir dir;
    const std::string species = "[[species]]\ng = 2.0036\nlw_gauss = 6.0\n";
    std::vector<double> field;
    for (int i = 0; i <= 160; ++i) field.push_back(3350.0 + 80.0 * std::pow(i / 160.0, 1.2));
    powderfit::ModelFile shape = powderfit::ModelFile::fromText(
        "[[spectrum]]\nfrequency = 9.5\nfield = [3350.0, 3430.0]\npoints = 2\n" + species, "s.toml");
    pf::mf::Model& sm = powderfit::detail::ModelFileAccess::model(shape);
    sm.spectra[0].field.reset();
    sm.spectra[0].points.reset();
    sm.spectra[0].measured = "unused";
    // The model's values at the uneven fields, through the engine directly.
    std::string measured;
    {
        const auto es = pf::mf::engineSpectrum(sm, 0, field);
        std::vector<double> y(field.size());
        pf::engine::simulate(es, pf::mf::engineSpecies(sm), y);
        char line[80];
        for (std::size_t i = 0; i < field.size(); ++i) {
            std::snprintf(line, sizeof line, "%.17g %.17g\n", field[i], 3.0 * y[i] + 5.0);
            measured += line;
        }
    }
    dir.file("meas.txt", measured);
    const std::string model = dir.file("m.toml", "[[spectrum]]\nname = \"X\"\nfrequency = 9.5\nmeasured = \"meas.txt\"\n"
                                                 "baseline = 0\nmask = [[3390.0, 3395.0]]\n" + species);
    pf::ModelRunOptions o;
    o.simulation = dir.path("sim.csv").string();
    o.results = dir.path("res.json").string();
    pf::StringOut con;
    std::ostringstream err;
    ASSERT_EQ(pf::runModelFile(model, con, o, err), 0) << con.str();
    const auto rows = csvRows(pft::TempDir::read(dir.path("sim.csv")));
    ASSERT_EQ(rows.size(), field.size() + 1);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"spectrum", "field", "simulated", "measured", "residual", "masked"}));
    int masked = 0;
    for (std::size_t i = 0; i < field.size(); ++i) {
        const auto& r = rows[i + 1];
        ASSERT_EQ(r.size(), 6u);
        EXPECT_EQ(r[0], "X");
        EXPECT_EQ(std::stod(r[1]), field[i]);
        EXPECT_NEAR(std::stod(r[2]), std::stod(r[3]), 1e-9 * (1 + std::fabs(std::stod(r[3]))));
        EXPECT_NEAR(std::stod(r[4]), std::stod(r[3]) - std::stod(r[2]), 1e-9);
        const bool in = field[i] >= 3390.0 && field[i] <= 3395.0;
        EXPECT_EQ(r[5], in ? "1" : "0");
        masked += in;
    }
    const auto doc = nlohmann::json::parse(pft::TempDir::read(dir.path("res.json")));
    EXPECT_EQ(doc["model_file"], model);
    EXPECT_TRUE(doc["fit"].is_null());
    const auto& s = doc["spectra"][0];
    EXPECT_EQ(s["name"], "X");
    EXPECT_EQ(s["points"], static_cast<int>(field.size()) - masked);
    EXPECT_LT(s["final_error"].get<double>(), 1e-12);
    EXPECT_NEAR(s["scale"].get<double>(), 3.0, 1e-9);
    EXPECT_NEAR(s["baseline"][0].get<double>(), 5.0, 1e-9);
}

// No output may replace an input: the run stops before any work, the input intact.
TEST(ModelRun, AnOutputOnAnInputIsRefused) {
    pft::TempDir dir;
    const std::string text = "[[spectrum]]\nfrequency = 9.5\nfield = [3300.0, 3400.0]\npoints = 16\n"
                             "[[species]]\ng = 2.0\nlw_gauss = 5.0\n";
    const std::string model = dir.file("m.toml", text);
    for (int which = 0; which < 2; ++which) {
        pf::ModelRunOptions o;
        (which ? o.results : o.simulation) = model;
        pf::StringOut con;
        std::ostringstream err;
        EXPECT_EQ(pf::runModelFile(model, con, o, err), 2);
        EXPECT_NE(con.str().find("would overwrite the input file"), std::string::npos) << con.str();
        EXPECT_EQ(pft::TempDir::read(model), text);
    }
}

TEST(ModelRun, AMissingMeasuredFileEndsWithOneMessageNamingTheModelFileAndLine) {
    pft::TempDir dir;
    const std::string model = dir.file("m.toml", "[[spectrum]]\nfrequency = 9.5\nmeasured = \"absent.DSC\"\n"
                                                 "[[species]]\ng = 2.0\nlw_gauss = 5.0\n");
    pf::StringOut con;
    std::ostringstream err;
    EXPECT_EQ(pf::runModelFile(model, con, pf::ModelRunOptions{}, err), 2);
    const std::string out = con.str();
    EXPECT_NE(out.find("*ERR* " + model + ":3: key 'spectrum.measured': "), std::string::npos) << out;
    EXPECT_NE(out.find("absent.DSC"), std::string::npos) << out;
    EXPECT_EQ(out.find("*ERR*"), out.rfind("*ERR*")) << out;  // one message
}

// The console program writes a parameter file's model and runs it: the
// spectrum is the parameter file's own simulation file, value for value.
TEST(ModelRun, TheProgramWritesAParameterFilesModelAndSimulatesIt) {
    pft::TempDir dir;
    const std::string ex = POWDERFIT_EXAMPLES;
    const std::string bin = POWDERFIT_BINARY;
    auto r = pft::sh(bin + " " + ex + "/copper.par --write-model " + dir.path("cu.toml").string());
    ASSERT_EQ(r.status, 0) << r.out;
    r = pft::sh(bin + " " + dir.path("cu.toml").string() + " --simulation " + dir.path("cu.csv").string());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("parameter file's simulation, largest magnitude 400"), std::string::npos) << r.out;
    const auto rows = csvRows(pft::TempDir::read(dir.path("cu.csv")));
    ASSERT_EQ(rows.size(), 513u);
    // The golden simulation file: field and simulated columns, fixed decimals.
    std::string text = pft::TempDir::read(ex + "/../tests/golden/copper_sim.txt");
    std::replace(text.begin(), text.end(), ',', ' ');
    std::istringstream golden(text);
    for (std::size_t i = 1; i < rows.size(); ++i) {
        double f = 0, y = 0;
        ASSERT_TRUE(golden >> f >> y);
        EXPECT_NEAR(std::stod(rows[i][1]), f, 0.01);
        EXPECT_NEAR(std::stod(rows[i][2]), y, 0.0005);
        EXPECT_EQ(rows[i][3], "");
    }
    r = pft::sh(bin + " " + ex + "/copper.par --simulation x.csv");
    EXPECT_EQ(r.status, 2);
}

}  // namespace

namespace {

// A noisy measured spectrum of one cheap species, 3 x the model + 5, and the
// model file that fits it (g_perp varied, g_par tied to it).
std::string noisyFitModel(const pft::TempDir& dir) {
    const std::string species = "[[species]]\nname = \"R\"\ng = [2.004, 2.004]\nlw_gauss = 4.0\n";
    const auto sim = powderfit::ModelFile::fromText(
                         "[[spectrum]]\nfrequency = 9.5\nfield = [3350.0, 3430.0]\npoints = 200\n" + species, "s.toml")
                         .simulate(0);
    std::string measured;
    unsigned state = 29;
    double big = 0;
    for (double y : sim.intensity) big = std::max(big, std::fabs(y));
    for (std::size_t i = 0; i < sim.field.size(); ++i) {
        // A deterministic scatter of +-1 % of the largest magnitude.
        state = state * 1103515245u + 12345u;
        const double u = ((state >> 8) % 20001) / 10000.0 - 1.0;
        char line[80];
        std::snprintf(line, sizeof line, "%.10g %.10g\n", sim.field[i], 3.0 * sim.intensity[i] + 5.0 + 0.03 * big * u);
        measured += line;
    }
    dir.file("meas.txt", measured);
    return dir.file("m.toml", "[[spectrum]]\nname = \"X\"\nfrequency = 9.5\nmeasured = \"meas.txt\"\nbaseline = 0\n"
                              "[[species]]\nname = \"R\"\ng = [2.0042, 2.0042]\nlw_gauss = 4.0\n"
                              "[vary]\n\"R.g_perp\" = [2.0, 2.01]\n[tie]\n\"R.g_par\" = \"R.g_perp\"\n"
                              "[fit]\nmethod = \"lm\"\n");
}

}  // namespace

// A model with [vary] and a measured file is fitted: the console shows the
// table (the tied parameter marked), the results document is the library's,
// and the CSV holds the fitted simulation on the measured scale.
TEST(ModelRun, AModelWithVaryAndAMeasuredFileIsFittedAndReported) {
    pft::TempDir dir;
    const std::string model = noisyFitModel(dir);
    pf::ModelRunOptions o;
    o.simulation = dir.path("sim.csv").string();
    o.results = dir.path("res.json").string();
    pf::StringOut con;
    std::ostringstream err;
    ASSERT_EQ(pf::runModelFile(model, con, o, err), 0) << con.str();
    const std::string out = con.str();
    for (const char* want : {"fit of 1 spectrum, 1 varied and 1 tied parameter(s)", "reduced chi2", "95 % interval",
                             " R.g_perp ", "tied: = R.g_perp", "X scale", "Finished !"})
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    const auto doc = nlohmann::json::parse(pft::TempDir::read(dir.path("res.json")));
    EXPECT_EQ(doc.dump(), nlohmann::json::parse(powderfit::ModelFile::read(model).fit().json()).dump());
    const auto& p = doc["fit"]["parameters"][0];
    EXPECT_EQ(p["path"], "R.g_perp");
    EXPECT_NEAR(p["value"].get<double>(), 2.004, 4 * p["stderr"].get<double>());
    EXPECT_EQ(doc["fit"]["tied"][0]["path"], "R.g_par");
    EXPECT_EQ(doc["fit"]["tied"][0]["value"], p["value"]);
    EXPECT_EQ(doc["fit"]["correlation"]["parameters"][0], "R.g_perp");
    EXPECT_NEAR(doc["spectra"][0]["scale"].get<double>(), 3.0, 0.1);
    const auto rows = csvRows(pft::TempDir::read(dir.path("sim.csv")));
    ASSERT_EQ(rows.size(), 201u);
    for (std::size_t i = 1; i < rows.size(); ++i)
        EXPECT_NEAR(std::stod(rows[i][4]), std::stod(rows[i][3]) - std::stod(rows[i][2]), 1e-9);
}

// A background trace is an input like the measured file: no output may replace it.
TEST(ModelRun, AnOutputOnTheBackgroundTraceIsRefused) {
    pft::TempDir dir;
    std::string model = noisyFitModel(dir);
    std::string text = pft::TempDir::read(model);
    text.replace(text.find("baseline = 0\n"), 0, "background = \"meas.txt\"\n");
    model = dir.file("m.toml", text);
    pf::ModelRunOptions o;
    o.results = dir.path("meas.txt").string();
    const std::string before = pft::TempDir::read(dir.path("meas.txt"));
    pf::StringOut con;
    std::ostringstream err;
    EXPECT_EQ(pf::runModelFile(model, con, o, err), 2);
    EXPECT_NE(con.str().find("would overwrite the input file"), std::string::npos) << con.str();
    EXPECT_EQ(pft::TempDir::read(dir.path("meas.txt")), before);
}
