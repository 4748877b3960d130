/*
 * Serves the page for a model file: ModelPage keeps the model read from disk, the last fit and a
 * background fit thread, and routeModelPage maps each JSON request to one of its methods and
 * answers with state(). model_, fit_ and fitError_ change only under mu_; the fit thread works on
 * its own copy of the model and writes its result back under the same lock. Every edit is refused
 * with 409 while a fit runs, is tried on a copy that must read and simulate, and only then
 * replaces model_ and drops the last fit. cancel_ lets stopFit() and the destructor end a running
 * fit.
 */
#include "modelpage.hpp"

#include <cmath>
#include <filesystem>

#include "routes.hpp"

namespace fs = std::filesystem;

namespace studio {

namespace {

using json = nlohmann::json;

// JSON has no NaN or infinity, so those points become null: {1, NaN, inf} gives [1, null, null].
json numbers(const std::vector<double>& v) {
    json a = json::array();
    for (double x : v) a.push_back(std::isfinite(x) ? json(x) : json(nullptr));
    return a;
}

// Measured and residual (measured minus simulated, e.g. measured {3, 5} and sim {1, 2} give [2,
// 3]) are added only when the lengths match, and so is the baseline; otherwise the keys are
// absent.
json spectrumJson(const std::string& name, const std::vector<double>& field, const std::vector<double>& simulated,
                  const std::vector<double>* measured, const std::vector<double>* baseline) {
    json s = {{"name", name}, {"field", numbers(field)}, {"sim", numbers(simulated)}};
    if (measured && measured->size() == simulated.size()) {
        std::vector<double> r(simulated.size());
        for (std::size_t i = 0; i < r.size(); ++i) r[i] = (*measured)[i] - simulated[i];
        s["measured"] = numbers(*measured);
        s["residual"] = numbers(r);
    }
    if (baseline && baseline->size() == simulated.size()) s["baseline"] = numbers(*baseline);
    return s;
}

// An absent value (no standard error, no correlation) is sent as null.
json optional(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

// Each species of spectrum k alone, times `scale` (the spectrum's measured
// scale; none when the axis differs), as {"name", "y"}.
json speciesJson(const powderfit::ModelFile& model, std::size_t k, double scale, std::size_t points) {
    json out = json::array();
    for (powderfit::SimulatedSpectrum& t : model.speciesTraces(k)) {
        // One trace off the axis length empties the whole list, traces already added included, so
        // the page gets all species or none.
        if (t.intensity.size() != points) return json::array();
        for (double& y : t.intensity) y *= scale;
        out.push_back({{"name", t.name}, {"y", numbers(t.intensity)}});
    }
    return out;
}

// The factor that puts the species' traces on a simulation's scale: 1 on the
// double-precision engine, the parameter file's normalisation otherwise.
double traceScale(const powderfit::ModelFile& model, std::size_t k, const powderfit::SimulatedSpectrum& sim) {
    // Otherwise the scale is the peak of |simulation| over the peak of |sum of species|: a sum
    // peaking at 4 under a simulation peaking at 2 gives 0.5. Traces shorter than the simulation
    // add only their overlap, and an all-zero sum gives 0, drawing the species flat.
    if (!sim.parameterFileEngine) return 1;
    double total = 0, big = 0;
    std::vector<double> sum(sim.intensity.size(), 0.0);
    for (const auto& t : model.speciesTraces(k))
        for (std::size_t i = 0; i < sum.size() && i < t.intensity.size(); ++i) sum[i] += t.intensity[i];
    for (std::size_t i = 0; i < sum.size(); ++i) total = std::max(total, std::fabs(sum[i])), big = std::max(big, std::fabs(sim.intensity[i]));
    return total > 0 ? big / total : 0;
}

}  // namespace

// The model is read here, so a file that cannot be read fails the constructor; folder_ is the
// folder that setText() and setMeasured() confine inputs to.
ModelPage::ModelPage(const std::string& modelFile)
    : file_(fs::absolute(modelFile).lexically_normal().string()),
      folder_(fs::path(file_).parent_path().string()),
      model_(powderfit::ModelFile::read(file_)) {}

// Cancel, then join: the fit thread writes this object's fields under mu_, so it must end before
// they are destroyed.
ModelPage::~ModelPage() {
    cancel_ = true;  // a fit still running ends at its next evaluation
    waitForFit();
}

// After join() the thread is no longer joinable, so repeated calls do nothing.
void ModelPage::waitForFit() {
    if (thread_.joinable()) thread_.join();
}

json ModelPage::spectraJson() const {
    json out = json::array();
    // After a fit, the spectra come from the fit's stored results, and the species traces from the
    // fitted model's text, scaled by the fit's measured scale.
    if (fit_) {
        const powderfit::ModelFile fitted = powderfit::ModelFile::fromText(fit_->fittedModel, file_);
        for (std::size_t k = 0; k < fit_->spectra.size(); ++k) {
            const powderfit::SpectrumFit& s = fit_->spectra[k];
            out.push_back(spectrumJson(s.name, s.field, s.simulated, s.hasMeasured ? &s.measured : nullptr,
                                       s.baseline.empty() ? nullptr : &s.baselineCurve));
            out.back()["species"] = speciesJson(fitted, k, s.hasMeasured ? s.scale : 1.0, s.field.size());
        }
        return out;
    }
    const auto info = model_.spectra();
    for (std::size_t k = 0; k < info.size(); ++k) {
        // Without a fit, every state() simulates the current model again; a measured spectrum goes
        // through compare(), which gives the common axis, the measured points and the scale.
        const powderfit::SimulatedSpectrum sim = model_.simulate(k);
        const double toSim = traceScale(model_, k, sim);
        if (info[k].measured.empty()) {
            out.push_back(spectrumJson(sim.name, sim.field, sim.intensity, nullptr, nullptr));
            out.back()["species"] = speciesJson(model_, k, toSim, sim.field.size());
        } else {
            const powderfit::Comparison c = model_.compare(k, sim);
            out.push_back(spectrumJson(sim.name, c.field, c.simulated, &c.measured, nullptr));
            // Both factors apply: the engine's normalisation, then the measured scale from the
            // comparison.
            out.back()["species"] = speciesJson(model_, k, toSim * c.scale, c.field.size());
        }
    }
    return out;
}

json ModelPage::state() {
    // The lock is held through the simulation, so an edit cannot change model_ halfway through.
    std::lock_guard lk(mu_);
    json s = {{"file", fs::path(file_).filename().string()}, {"fitting", fitting_.load()}, {"error", nullptr}};
    // While fitting, only the file name and the flag are sent; the page is spared a simulation on
    // every poll.
    if (fitting_) return s;  // the spectra come with the fit
    try {
        s["spectra"] = spectraJson();
    } catch (const std::exception& e) {
        s["spectra"] = json::array();
        s["error"] = e.what();
    }
    // The last fit's error takes the place of any simulation error.
    if (!fitError_.empty()) s["error"] = fitError_;
    json files = json::array();
    for (const auto& sp : model_.spectra()) files.push_back(sp.measured);
    s["measured"] = files;
    s["text"] = model_.text();
    if (fit_) {
        const powderfit::ModelFit& f = *fit_;
        json fit = {{"seed", f.seed}, {"evaluations", f.evaluations}, {"method", f.method}, {"error", f.error},
                    {"warnings", f.warnings}};
        json ps = json::array();
        // Free and tied parameters share one list: free ones carry "start", tied ones their
        // expression in "tied".
        for (const auto& p : f.parameters)
            ps.push_back({{"path", p.path}, {"start", p.start}, {"value", p.value}, {"stderr", optional(p.sigma)}});
        for (const auto& t : f.tied)
            ps.push_back({{"path", t.path}, {"tied", t.expression}, {"value", t.value}, {"stderr", optional(t.sigma)}});
        fit["parameters"] = ps;
        json m = json::array();
        for (const auto& row : f.correlation) {
            json r = json::array();
            for (const auto& v : row) r.push_back(optional(v));
            m.push_back(r);
        }
        fit["correlation"] = {{"names", f.correlationNames}, {"matrix", m}};
        s["fit"] = fit;
    }
    return s;
}

void ModelPage::startFit(const json& body) {
    std::lock_guard lk(mu_);
    if (fitting_) refuse(409, "a fit is running");
    if (!model_.fits()) refuse(400, "the model has nothing to fit: it needs a [vary] table and a spectrum with a measured file");
    powderfit::ModelFitOptions o;
    // A missing or null seed keeps the default of ModelFitOptions. is_number_unsigned() refuses -1
    // and 1.5, and the range check refuses 3000000000 before get<std::uint32_t>() could cut it.
    if (body.contains("seed") && !body["seed"].is_null()) {
        if (!body["seed"].is_number_unsigned() || body["seed"].get<std::uint64_t>() > 2147483647u)
            refuse(400, "'seed' must be a whole number from 0 to 2147483647");
        o.seed = body["seed"].get<std::uint32_t>();
    }
    // Joining under mu_ cannot deadlock: fitting_ was seen false under the lock, so the previous
    // thread has already run its last locked step and is only returning.
    waitForFit();  // the last one has ended: fitting_ is false
    fitting_ = true;
    fitError_.clear();
    cancel_ = false;
    // The fit reads the member itself, so stopFit() and the destructor reach it; it is reset
    // first, so an earlier stop does not cancel this fit.
    o.cancel = &cancel_;
    // The model is copied into the thread, which reads no shared state without the lock.
    thread_ = std::thread([this, o, model = model_] {
        std::unique_ptr<powderfit::ModelFit> f;
        std::string error;
        try {
            f = std::make_unique<powderfit::ModelFit>(model.fit(o));
        } catch (const std::exception& e) {
            error = e.what();
        }
        // A failed fit keeps the previous fit_ and records the error; fitting_ is cleared last,
        // inside the lock, which startFit() relies on when it joins.
        std::lock_guard done(mu_);
        if (f) fit_ = std::move(f);
        fitError_ = error;
        fitting_ = false;
    });
}

// No lock: only the flag is set, and it does nothing when no fit runs, since startFit() resets it.
void ModelPage::stopFit() { cancel_ = true; }

void ModelPage::setText(const json& body) {
    // Checked before the lock, so a malformed body waits for no running state().
    if (!body.contains("text") || !body["text"].is_string()) refuse(400, "'text' must be the model file's text");
    std::lock_guard lk(mu_);
    if (fitting_) refuse(409, "a fit is running");
    try {
        // The reader's own rules, then the files the model names: each must
        // lie in the model's folder (links followed) and be read as now.
        powderfit::ModelFile changed = powderfit::ModelFile::fromText(body["text"].get<std::string>(), file_);
        std::error_code ec;
        const fs::path folder = fs::canonical(folder_, ec);
        // Refused is no std::exception, so this refusal passes the catch below with its own
        // message. Only files directly in the folder pass: "sub/a.dat" has another parent and is
        // refused.
        for (const std::string& in : changed.inputs()) {
            const fs::path real = fs::weakly_canonical(fs::absolute(in), ec);
            if (ec || real.parent_path() != folder)
                refuse(400, "'" + in + "': the model may name only files in its own folder");
        }
        // Each measured file is read now, so an unreadable one is refused before the model is
        // replaced.
        for (std::size_t k = 0; k < changed.spectra().size(); ++k) changed.measured(k);
        changed.simulate();  // a model that simulates nothing is refused here
        model_ = std::move(changed);
    } catch (const std::exception& e) {
        refuse(400, e.what());
    }
    // Reached only when the new text was accepted; a refusal leaves model_ and fit_ as they were.
    fit_.reset();  // the last fit was of the other model
}

void ModelPage::edit(const std::string& what, const json& body) {
    // The path must be 1 to 200 characters; what it names is checked by the model's setters, whose
    // exceptions become 400 below.
    if (!body.contains("path") || !body["path"].is_string() || body["path"].get<std::string>().empty() ||
        body["path"].get<std::string>().size() > 200)
        refuse(400, "'path' must be a parameter's path, such as \"R.lw_gauss\"");
    const std::string path = body["path"].get<std::string>();
    auto finite = [](const json& v) { return v.is_number() && std::isfinite(v.get<double>()); };
    std::lock_guard lk(mu_);
    if (fitting_) refuse(409, "a fit is running");
    // Change a copy, simulate it, then swap: any refusal leaves model_ and the last fit untouched.
    powderfit::ModelFile changed = model_;
    try {
        if (what == "value") {
            if (!body.contains("value") || !finite(body["value"])) refuse(400, "'value' must be a finite number");
            changed.setValue(path, body["value"].get<double>());
        } else if (what == "vary") {
            if (!body.contains("vary") || !body["vary"].is_boolean()) refuse(400, "'vary' must be true or false");
            std::optional<std::array<double, 2>> bounds;
            // Missing or null bounds pass no bounds to setVary().
            if (body.contains("bounds") && !body["bounds"].is_null()) {
                const json& b = body["bounds"];
                if (!b.is_array() || b.size() != 2 || !finite(b[0]) || !finite(b[1]))
                    refuse(400, "'bounds' must be [low, high], two finite numbers, or null");
                bounds = std::array<double, 2>{b[0].get<double>(), b[1].get<double>()};
            }
            changed.setVary(path, body["vary"].get<bool>(), bounds);
        } else {
            if (!body.contains("expression") || !body["expression"].is_string() || body["expression"].get<std::string>().size() > 1000)
                refuse(400, "'expression' must be the tie's expression (\"\" removes the tie)");
            changed.setTie(path, body["expression"].get<std::string>());
        }
        changed.simulate();  // a model that simulates nothing is refused here
    } catch (const std::exception& e) {
        refuse(400, e.what());
    }
    model_ = std::move(changed);
    fit_.reset();
}

void ModelPage::save() {
    std::lock_guard lk(mu_);
    // Only a .toml file is written from this page.
    if (!powderfit::isModelFile(file_)) refuse(400, "only a model file (.toml) is saved from this page");
    std::error_code ec;
    const fs::path target = fs::weakly_canonical(file_, ec);
    for (const std::string& in : model_.inputs())
        if (fs::weakly_canonical(in, ec) == target) refuse(400, "the model file is also one of its inputs: not written");
    try {
        model_.write(file_);  // beside the file, then renamed over it
    } catch (const std::exception& e) {
        refuse(400, e.what());
    }
}

void ModelPage::setMeasured(const json& body) {
    if (!body.contains("spectrum") || !body["spectrum"].is_number_unsigned()) refuse(400, "'spectrum' must be a spectrum's index");
    if (!body.contains("file") || !body["file"].is_string()) refuse(400, "'file' must be a file name");
    const std::string name = body["file"].get<std::string>();
    // A bare name in the model's folder, nothing else.
    if (name.empty() || name.size() > 255 || name[0] == '.' ||
        name.find_first_of(std::string("/\\\0\r\n", 5)) != std::string::npos)
        refuse(400, "'file' must be the name of a file in the model's folder (no path, no hidden file)");
    std::error_code ec;
    const fs::path target = fs::path(folder_) / name;
    // canonical() follows links: a link in the folder pointing elsewhere has another real parent
    // and is refused, as is anything that is no regular file.
    const fs::path real = fs::canonical(target, ec);
    if (ec || !fs::is_regular_file(real, ec) || real.parent_path() != fs::canonical(folder_, ec))
        refuse(400, "no file '" + name + "' in the model's folder");
    std::lock_guard lk(mu_);
    if (fitting_) refuse(409, "a fit is running");
    const std::size_t k = body["spectrum"].get<std::size_t>();
    // Checked under the lock, because a text edit can change the number of spectra: with 3 the
    // message reads "from 0 to 2".
    if (k >= model_.spectra().size()) refuse(400, "'spectrum' must be from 0 to " + std::to_string(model_.spectra().size() - 1));
    powderfit::ModelFile changed = model_;
    changed.setMeasured(k, name);
    try {
        changed.measured(k);  // read now: a file that is no spectrum is refused here
    } catch (const std::exception& e) {
        refuse(400, e.what());
    }
    model_ = std::move(changed);
    fit_.reset();  // the last fit was of the other file
}

}  // namespace studio

namespace studio {

// A request no table row matches gets 404. Every request that succeeds, a read or a change, is
// answered with the whole state, so a change returns the page as it now stands. A Refused thrown
// by a handler leaves this function and reaches the caller.
Response routeModelPage(ModelPage& page, const Request& req) {
    // A change gets the request's body and refuses the request by throwing
    // Refused with its status.  A read (no handler) is the page's state alone.
    using Change = void (*)(ModelPage&, const nlohmann::json&);
    // Built once; captureless lambdas convert to the plain function pointer Change.
    static const Route<Change> routes[] = {
        {"GET", "/api/model", nullptr},
        {"POST", "/api/model/fit", [](ModelPage& p, const nlohmann::json& b) { p.startFit(b); }},
        {"POST", "/api/model/measured", [](ModelPage& p, const nlohmann::json& b) { p.setMeasured(b); }},
        {"POST", "/api/model/text", [](ModelPage& p, const nlohmann::json& b) { p.setText(b); }},
        {"POST", "/api/model/value", [](ModelPage& p, const nlohmann::json& b) { p.edit("value", b); }},
        {"POST", "/api/model/vary", [](ModelPage& p, const nlohmann::json& b) { p.edit("vary", b); }},
        {"POST", "/api/model/tie", [](ModelPage& p, const nlohmann::json& b) { p.edit("tie", b); }},
        {"POST", "/api/model/save", [](ModelPage& p, const nlohmann::json&) { p.save(); }},
        {"POST", "/api/model/stop", [](ModelPage& p, const nlohmann::json&) { p.stopFit(); }},
    };
    const Route<Change>* row = findRoute(routes, req);
    if (!row) return errorResponse(404, "no such request: " + req.method + " " + req.path);
    if (row->handler) {
        // An empty body counts as {}; with exceptions off, bad JSON comes back discarded instead
        // of throwing.
        const nlohmann::json body = nlohmann::json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) return errorResponse(400, "the request body must be a JSON object");
        row->handler(page, body);
    }
    Response r;
    r.body = page.state().dump();
    return r;
}

}  // namespace studio
