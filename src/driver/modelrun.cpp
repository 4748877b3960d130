#include "driver/modelrun.hpp"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "driver/run.hpp"
#include "modelfile/types.hpp"
#include "powderfit/modelfile.hpp"
#include "textio/outfile.hpp"

namespace pf {

namespace {

using Json = nlohmann::ordered_json;

std::string num(double v) {
    char b[64];
    const auto r = std::to_chars(b, b + sizeof b, v);
    return std::string(b, r.ptr);
}

std::string csvText(const std::string& t) {
    if (t.find_first_of(",\"\r\n") == std::string::npos) return t;
    std::string r = "\"";
    for (char c : t) r += c == '"' ? std::string("\"\"") : std::string(1, c);
    return r + "\"";
}

// An output that would replace one of the run's inputs is refused before any work.
void notAnInput(const std::string& out, const std::vector<std::string>& inputs, const std::string& option) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const std::string& in : inputs)
        if (fs::exists(out, ec) && fs::equivalent(out, in, ec))
            throw TextError("*ERR* " + option + " " + out + " would overwrite the input file " + in);
    checkWritable(out);
}

void writeText(const std::string& path, const std::string& text) {
    OutFile f(path);
    f.raw(text);
    f.commit();
}

struct SpectrumRun {
    powderfit::SimulatedSpectrum sim;
    std::optional<powderfit::Comparison> cmp;
};

}  // namespace

int runModelFile(const std::string& path, Out& con, const ModelRunOptions& opts, std::ostream& err) {
    try {
        const powderfit::ModelFile model = powderfit::ModelFile::read(path);
        const mf::Model& m = model.model();
        // The inputs: the model file and the measured files by the names they are read under.
        std::vector<std::string> inputs{path};
        for (std::size_t k = 0; k < m.spectra.size(); ++k)
            if (!m.spectra[k].measured.empty()) {
                std::filesystem::path p(m.spectra[k].measured);
                inputs.push_back(p.is_absolute() ? p.string() : (std::filesystem::path(path).parent_path() / p).string());
            }
        if (!opts.results.empty()) notAnInput(opts.results, inputs, "--results");
        if (!opts.simulation.empty()) notAnInput(opts.simulation, inputs, "--simulation");
        if (!opts.writeModel.empty()) notAnInput(opts.writeModel, inputs, "--write-model");
        if (!m.vary.empty())
            err << "powderfit: warning: " << path << ": [vary] names " << m.vary.size()
                << " parameter(s), but fitting model files is not available yet: simulating only\n";
        con.record("Model file " + path + ": " + std::to_string(m.spectra.size()) +
                   (m.spectra.size() == 1 ? " spectrum, " : " spectra, ") + std::to_string(m.species.size()) + " species");
        std::vector<SpectrumRun> runs;
        for (std::size_t k = 0; k < m.spectra.size(); ++k) {
            SpectrumRun r;
            r.sim = model.simulate(k);
            const auto& s = r.sim;
            double big = 0;
            for (double y : s.intensity) big = std::max(big, std::fabs(y));
            char line[400];
            std::snprintf(line, sizeof line, " spectrum \"%s\": %zu points, %.6g to %.6g G at %.6g GHz, %s, largest magnitude %.6g",
                          s.name.c_str(), s.field.size(), s.field.front(), s.field.back(), m.spectra[k].frequency,
                          s.parameterFileEngine ? "parameter file's simulation" : "model engine", big);
            con.record(line);
            if (!m.spectra[k].measured.empty()) {
                r.cmp = model.compare(k, s);
                const auto& c = *r.cmp;
                std::snprintf(line, sizeof line, "   measured %s: final error %.6g, noise %.6g, reduced chi2 %s",
                              m.spectra[k].measured.c_str(), c.finalError, c.noise,
                              c.reducedChi2 ? num(*c.reducedChi2).c_str() : "-");
                con.record(line);
            }
            runs.push_back(std::move(r));
        }
        if (!opts.simulation.empty()) {
            std::string csv = "spectrum,field,simulated,measured,residual,masked\n";
            for (std::size_t k = 0; k < runs.size(); ++k) {
                const SpectrumRun& r = runs[k];
                const std::string name = csvText(r.sim.name);
                for (std::size_t i = 0; i < r.sim.field.size(); ++i) {
                    csv += name + "," + num(r.sim.field[i]) + ",";
                    bool masked = false;
                    if (r.cmp) {
                        const double y = r.cmp->measured[i];
                        csv += num(r.cmp->simulated[i]) + ",";
                        csv += std::isnan(y) ? "," : num(y) + "," + num(y - r.cmp->simulated[i]);
                        masked = r.cmp->masked[i];
                    } else {
                        csv += num(r.sim.intensity[i]) + ",,";
                        for (const auto& q : m.spectra[k].mask)
                            masked = masked || (r.sim.field[i] >= q[0] && r.sim.field[i] <= q[1]);
                    }
                    csv += masked ? ",1\n" : ",0\n";
                }
            }
            writeText(opts.simulation, csv);
        }
        if (!opts.results.empty()) {
            Json doc;
            doc["program"] = {{"name", "powderfit"}, {"version", POWDERFIT_VERSION}};
            doc["model_file"] = path;
            Json spectra = Json::array();
            for (const SpectrumRun& r : runs) {
                Json s;
                s["name"] = r.sim.name;
                s["points"] = r.cmp ? r.cmp->points : static_cast<int>(r.sim.field.size());
                s["final_error"] = r.cmp ? Json(r.cmp->finalError) : Json(nullptr);
                s["noise"] = r.cmp ? Json(r.cmp->noise) : Json(nullptr);
                s["reduced_chi2"] = r.cmp && r.cmp->reducedChi2 ? Json(*r.cmp->reducedChi2) : Json(nullptr);
                s["engine"] = r.sim.parameterFileEngine ? "parameter file" : "model";
                if (r.cmp) {
                    s["scale"] = r.cmp->scale;
                    s["baseline"] = r.cmp->baseline;
                }
                spectra.push_back(s);
            }
            doc["spectra"] = spectra;
            doc["fit"] = nullptr;
            writeText(opts.results, doc.dump(2) + "\n");
        }
        if (!opts.writeModel.empty()) model.write(opts.writeModel);
        con.record("Finished !");
        return EXIT_NORMAL;
    } catch (const TextError& e) {
        con.record(e.what());
        return EXIT_TEXTERROR;
    } catch (const powderfit::StopError& e) {
        e.print(con);
        return EXIT_ERRSTOP;
    }
}

int writeModelOfParameterFile(const std::string& parfile, const std::string& target, Out& con, std::ostream& err) {
    try {
        powderfit::Warnings warnings;
        powderfit::ModelFile model = powderfit::ModelFile::read(parfile, &warnings);
        for (const std::string& w : warnings.list) err << "powderfit: warning: " << w << "\n";
        std::vector<std::string> inputs{parfile};
        // A model file names its measured file from its own folder.
        const auto folder = std::filesystem::absolute(target).parent_path();
        for (auto& s : model.model().spectra)
            if (!s.measured.empty()) {
                inputs.push_back(s.measured);
                s.measured = std::filesystem::proximate(s.measured, folder).string();
            }
        notAnInput(target, inputs, "--write-model");
        model.write(target);
        con.record("Model file written: " + target);
        return EXIT_NORMAL;
    } catch (const TextError& e) {
        con.record(e.what());
        return EXIT_TEXTERROR;
    }
}

}  // namespace pf
