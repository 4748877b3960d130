#include "studio.hpp"

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "assets.hpp"
#include "powderfit/results.hpp"
#include "modelpage.hpp"
#include "pagenumbers.hpp"
#include "requestfields.hpp"
#include "routes.hpp"

namespace studio {

using json = nlohmann::json;
using powderfit::Model;
using powderfit::ParamId;

namespace {

constexpr std::size_t kSetLimit = 50;

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

Config withToken(Config c) {
    if (c.token.empty()) c.token = newToken();
    return c;
}

}  // namespace

Studio::Studio(Config config)
    : cfg_(withToken(std::move(config))),
      guard_(cfg_.bind, cfg_.port, cfg_.token, {cfg_.maxBody, cfg_.ratePerSecond, cfg_.burst}) {
    if (!cfg_.modelFile.empty()) {
        modelPage_ = std::make_unique<ModelPage>(cfg_.modelFile);
        return;
    }
    saveGuard_ = std::make_unique<SaveGuard>(cfg_.parfile);
    model_ = Model::read(cfg_.parfile);
    if (!cfg_.measured.empty()) {
        // Loaded as the console program and batch load it: point for point
        // when the file lies on the model's field axis, else converted from
        // any of the importer's formats and resampled; the file's own load
        // flag is kept for saving.
        const double load = model_.get("load");
        const powderfit::ImportSummary s = model_.loadMeasuredFile(cfg_.measured);
        model_.set("load", load);
        measuredFromImport_ = true;
        measuredNote_ = s.format + ", " + std::to_string(s.points) + (s.resampled ? " points resampled" : " points");
        for (const std::string& w : s.warnings) measuredNote_ += "; " + w;
    } else if (model_.get("load") == 1) {
        reloadMeasured();
        if (!model_.hasMeasured()) throw powderfit::FileError("*ERR* " + measuredNote_);
    }
    simulateCurrent();
    history_.open("opened " + std::filesystem::path(cfg_.parfile).filename().string(), model_, errorNow());
}

Studio::~Studio() {
    runner_.stop();
    runner_.wait();
}

// The measured spectrum again, after a change of the field axis (or at the
// start): the importer's file resampled, or the experiment file named in the
// parameter file, found beside the parameter file when the name is relative.
void Studio::reloadMeasured() {
    measuredNote_.clear();
    try {
        if (measuredFromImport_) {
            const double load = model_.get("load");
            model_.loadMeasuredFile(cfg_.measured);
            model_.set("load", load);
            return;
        }
        const std::string name = model_.file("experiment");
        std::filesystem::path p(name);
        if (p.is_relative()) p = std::filesystem::path(cfg_.parfile).parent_path() / p;
        const bool rename = p.string().size() <= 128 && p.string() != name;
        if (rename) model_.setFile("experiment", p.string());
        try {
            model_.loadMeasured();
        } catch (...) {
            if (rename) model_.setFile("experiment", name);
            throw;
        }
        if (rename) model_.setFile("experiment", name);
    } catch (const powderfit::StopError& e) {
        measuredNote_ = std::string("measured spectrum not loaded: ") + e.what();
    } catch (const powderfit::FileError& e) {
        measuredNote_ = std::string("measured spectrum not loaded: ") + e.what();
    } catch (const powderfit::ValueError& e) {
        measuredNote_ = std::string("measured spectrum not loaded: ") + e.what();
    }
}

// A new step of the history with the current model.
void Studio::push(const std::string& label, const std::string& key, std::shared_ptr<const FitRecord> fit) {
    history_.push(label, key, model_, std::move(fit), errorNow());
}

// The spectral error of the current simulation, with the options of the
// last fit (the plain error before any); "" without a measured spectrum or a
// simulation.
std::string Studio::errorNow() const {
    return model_.hasMeasured() && simulation_.note.empty() ? errorText(model_.spectralError(extras_)) : "";
}

void Studio::restore(std::size_t index) {
    model_ = history_.moveTo(index);
    simulateCurrent();
}

std::string Studio::stateJson() {
    return stateDocument({std::filesystem::path(cfg_.parfile).filename().string(),
                          std::filesystem::path(saveGuard_->resultsPath()).filename().string(), model_, history_, sets_,
                          simulation_, extras_, runner_.running(), lastFit_ != nullptr, measuredNote_, savedNote_,
                          fitMessage_});
}

// ---- requests --------------------------------------------------------------------

Response Studio::handle(const Request& req) {
    try {
        Response r = route(req);
        const Response plain = errorResponse(r.status, "");
        r.headers.insert(r.headers.end(), plain.headers.begin(), plain.headers.end());
        return r;
    } catch (const Refused& e) {
        return errorResponse(e.status, e.message);
    } catch (const std::exception& e) {
        return errorResponse(500, std::string("internal error: ") + e.what());
    }
}

Response Studio::route(const Request& req) {
    const std::string host = guard_.admit(req);
    // The page's own files are the same for everyone and hold no data: they
    // are served without the token (a browser cannot send a header with them).
    if (req.path.rfind("/api/", 0) != 0) {
        if (req.method != "GET") refuse(405, "only GET and POST are served");
        return asset(req.path);
    }
    guard_.admitInterface(req, host);
    if (modelPage_) return routeModelPage(*modelPage_, req);
    return routeInterface(req);
}

Response Studio::asset(const std::string& path) const {
    const std::string name = path == "/" ? (modelPage_ ? "model.html" : "index.html") : path.substr(1);
    for (std::size_t i = 0; i < kAssetCount; ++i)
        if (name == kAssets[i].name) {
            Response r;
            r.type = kAssets[i].type;
            r.body.assign(reinterpret_cast<const char*>(kAssets[i].data), kAssets[i].size);
            return r;
        }
    refuse(404, "no such page: " + path);
}

// A row of the parameter file's interface: a read (GET) answers with what it
// returns; a change (POST) gets the request's body, runs under mu_, is
// refused while a fit runs unless it is taken then, and is answered by the
// state document.
struct Studio::Handler {
    std::string (Studio::*read)() = nullptr;
    void (Studio::*change)(const json&) = nullptr;
    bool whileFitting = false;
};

Response Studio::routeInterface(const Request& req) {
    static const Route<Handler> routes[] = {
        {"GET", "/api/state", {.read = &Studio::readState}},
        {"GET", "/api/fit", {.read = &Studio::readProgress}},
        {"POST", "/api/stop", {.change = &Studio::stopFit, .whileFitting = true}},
        {"POST", "/api/set", {.change = &Studio::setValue}},
        {"POST", "/api/flag", {.change = &Studio::setFlag}},
        {"POST", "/api/undo", {.change = &Studio::undo}},
        {"POST", "/api/redo", {.change = &Studio::redo}},
        {"POST", "/api/goto", {.change = &Studio::goTo}},
        {"POST", "/api/fit", {.change = &Studio::startFit}},
        {"POST", "/api/start", {.change = &Studio::evaluateAtStart}},
        {"POST", "/api/best", {.change = &Studio::startFromBest}},
        {"POST", "/api/sets", {.change = &Studio::saveSet}},
        {"POST", "/api/sets/restore", {.change = &Studio::restoreSet}},
        {"POST", "/api/sets/delete", {.change = &Studio::deleteSet}},
        {"POST", "/api/save", {.change = &Studio::save}},
    };
    const Route<Handler>* row = findRoute(routes, req);
    Response r;
    if (row && row->handler.read) {
        r.body = (this->*row->handler.read)();
        return r;
    }
    if (req.method != "POST") refuse(405, "no such request: " + req.method + " " + req.path);
    // A POST's body is read before its path is judged, and while a fit runs
    // only what is taken then is, known path or not.
    const json body = parseBody(req);
    std::lock_guard lk(mu_);
    if (runner_.running() && !(row && row->handler.whileFitting)) refuse(409, "a fit is running: stop it first");
    if (!row) refuse(404, "no such request: POST " + req.path);
    (this->*row->handler.change)(body);
    r.body = stateJson();
    return r;
}

// ---- handlers --------------------------------------------------------------------

std::string Studio::readState() {
    std::lock_guard lk(mu_);
    return stateJson();
}

std::string Studio::readProgress() { return runner_.progressJson(); }

void Studio::stopFit(const json&) { runner_.stop(); }

namespace {

// The value a set or flag request names: a parameter of a species or
// nucleus, or (set only) a setting of the run or of a species.
struct Target {
    std::string name;
    int species, nucleus;
    bool isParam, isSetting;
    ParamId id() const { return {species, nucleus, name}; }
};

Target targetOf(const json& body) {
    Target t;
    t.name = stringField(body, "name", 32);
    t.species = intField(body, "species", 0, 0, 99);
    t.nucleus = intField(body, "nucleus", 0, 0, 99);
    t.isParam = contains(powderfit::speciesParamNames(), t.name) || contains(powderfit::nucleusParamNames(), t.name);
    t.isSetting = (t.species == 0 && t.nucleus == 0 && contains(kRunSettings, t.name)) ||
                  (t.species > 0 && t.nucleus == 0 && contains(kSpeciesSettings, t.name));
    return t;
}

}  // namespace

void Studio::setValue(const json& body) {
    const Target t = targetOf(body);
    try {
        if (!t.isParam && !t.isSetting) refuse(400, "'" + t.name + "' is not a value the studio edits");
        const double v = numberField(body, "value");
        model_.set(t.name, v, t.species, t.nucleus);
        if (!model_.hasMeasured() && (measuredFromImport_ || model_.get("load") == 1)) reloadMeasured();
        simulateCurrent();
        push((t.species > 0 ? t.id().key() : t.name) + " = " + text(model_.get(t.name, t.species, t.nucleus)),
             "set " + t.id().key(), nullptr);
    } catch (const powderfit::ValueError& e) {
        refuse(400, e.what());
    }
}

void Studio::setFlag(const json& body) {
    const Target t = targetOf(body);
    try {
        if (!t.isParam) refuse(400, "'" + t.name + "' is not a parameter that can be fitted");
        if (!body.contains("fit") || !body["fit"].is_boolean()) refuse(400, "'fit' must be true or false");
        const bool on = body["fit"].get<bool>();
        model_.setFitFlag(t.name, t.species, t.nucleus, on);
        push((on ? "fit " : "fix ") + t.id().key(), "", nullptr);
    } catch (const powderfit::ValueError& e) {
        refuse(400, e.what());
    }
}

void Studio::undo(const json&) {
    if (history_.cursor() == 0) refuse(409, "nothing to undo");
    restore(history_.cursor() - 1);
}

void Studio::redo(const json&) {
    if (history_.cursor() + 1 >= history_.size()) refuse(409, "nothing to redo");
    restore(history_.cursor() + 1);
}

void Studio::goTo(const json& body) { restore(indexField(body, history_.size())); }

void Studio::startFit(const json& body) {
    const std::optional<std::uint32_t> seed = seedField(body);
    const powderfit::FitExtras extras = fitExtrasOf(body);
    if (!model_.hasMeasured()) refuse(409, "there is no measured spectrum to fit");
    if (model_.fitted().empty()) refuse(409, "no parameter is flagged for the fit");
    try {
        model_.checkFitOptions(extras);
    } catch (const powderfit::ValueError& e) {
        refuse(400, e.what());
    }
    extras_ = extras;
    fitMessage_.clear();
    runner_.start(model_, seed, extras, [this](FitOutcome out) { fitEnded(std::move(out)); });
}

// The end of a fit (under mu_, from the fit's thread): a fit that ran, even
// stopped, becomes the current model and a step of the history.
void Studio::fitEnded(FitOutcome out) {
    if (out.record) {
        const powderfit::FitResult& r = out.record->result;
        model_ = out.record->best;
        simulateCurrent();
        lastFit_ = out.record;
        push("fit, seed " + std::to_string(r.seed) + (r.cancelled ? " (stopped)" : ""), "", lastFit_);
    }
    fitMessage_ = std::move(out.message);
}

void Studio::useFit(bool best) {
    if (!lastFit_) refuse(409, "there has been no fit yet");
    model_ = best ? lastFit_->best : lastFit_->start;
    simulateCurrent();
    push(best ? "start from best" : "evaluate at start", "", best ? lastFit_ : nullptr);
}

void Studio::evaluateAtStart(const json&) { useFit(false); }

void Studio::startFromBest(const json&) { useFit(true); }

void Studio::saveSet(const json& body) {
    const std::string name = stringField(body, "name", 60);
    if (name.empty()) refuse(400, "a fit set needs a name");
    if (sets_.size() >= kSetLimit) refuse(409, "at most " + std::to_string(kSetLimit) + " fit sets are kept");
    Entry e = history_.current();
    e.label = name;
    sets_.push_back(std::move(e));
}

void Studio::restoreSet(const json& body) {
    if (sets_.empty()) refuse(409, "there are no saved fit sets");
    const Entry& set = sets_[indexField(body, sets_.size())];
    model_ = set.model;
    simulateCurrent();
    push("restored set " + set.label, "", set.fit);
}

void Studio::deleteSet(const json& body) {
    if (sets_.empty()) refuse(409, "there are no saved fit sets");
    sets_.erase(sets_.begin() + static_cast<std::ptrdiff_t>(indexField(body, sets_.size())));
}

// Save: the parameter file, then the results file, unless the guard refuses
// (saving.hpp: 409, or 412 until the page has asked and sends overwrite).
void Studio::save(const json& body) {
    namespace fs = std::filesystem;
    if (body.contains("overwrite") && !body["overwrite"].is_boolean()) refuse(400, "'overwrite' must be true or false");
    std::vector<std::string> inputs = {cfg_.parfile};
    if (measuredFromImport_) {
        inputs.push_back(cfg_.measured);
    } else if (model_.get("load") == 1) {
        fs::path e(model_.file("experiment"));
        inputs.push_back((e.is_relative() ? fs::path(cfg_.parfile).parent_path() / e : e).string());
    }
    saveGuard_->check(inputs, body.value("overwrite", false));
    const Entry& cur = history_.current();
    std::optional<double> err;
    if (model_.hasMeasured() && simulation_.note.empty())
        err = static_cast<float>(model_.spectralError(cur.fit ? cur.fit->result.extras : extras_));
    try {
        model_.write(cfg_.parfile);
        saveGuard_->wroteParameterFile();
        powderfit::writeResults(saveGuard_->resultsPath(), model_, cur.fit ? &cur.fit->result : nullptr, err);
        saveGuard_->wroteResults();
    } catch (const std::exception& e) {
        refuse(500, std::string("could not save: ") + e.what());
    }
    history_.markSaved();
    savedNote_ = "saved " + fs::path(cfg_.parfile).filename().string() + " and " +
                 fs::path(saveGuard_->resultsPath()).filename().string();
}

}  // namespace studio
