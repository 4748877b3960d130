/*
 * Runs one fit at a time on a thread of its own. start copies the model three times: fitModel_ is
 * what the fit works on, preview_ is where progressJson simulates the best point, and a shared
 * copy is kept unchanged for the record. The fit's progress callback writes into Progress under
 * progressMu_, and progressJson copies it out under the same lock. The finished outcome goes to
 * the owner's done under the owner's lock, and running_ is cleared only after done returns.
 */
#include "fitrunner.hpp"

#include <array>
#include <chrono>
#include <random>
#include <vector>

#include <nlohmann/json.hpp>

#include "pagenumbers.hpp"

namespace studio {

using json = nlohmann::json;

namespace {

// The error history holds at most this many improvements; later ones are dropped, but bestError
// keeps updating.
constexpr std::size_t kErrorHistoryLimit = 4096;

}  // namespace

struct FitRunner::Progress {
    std::uint32_t seed = 0;
    std::vector<powderfit::ParamId> ids;
    int evaluations = 0;
    double error = 0, bestError = 0;
    std::vector<double> best;
    std::vector<std::array<double, 2>> history;  // evaluations, best error: at every improvement
};

FitRunner::FitRunner(std::mutex& ownerMu) : ownerMu_(ownerMu) {}

FitRunner::~FitRunner() {
    cancel_ = true;
    if (thread_.joinable()) thread_.join();
}

void FitRunner::start(const powderfit::Model& model, std::optional<std::uint32_t> seed,
                      const powderfit::FitExtras& extras, Done done) {
    if (thread_.joinable()) thread_.join();  // the last fit, already finished
    // Taking the draw modulo 2^31 keeps a random seed in 0 to 2^31 - 1.
    const std::uint32_t s = seed ? *seed : static_cast<std::uint32_t>(std::random_device{}() % 2147483648u);
    // preview_ is a separate model, so progressJson can set and simulate parameters without
    // touching the model being fitted.
    fitModel_ = std::make_unique<powderfit::Model>(model);
    {
        std::lock_guard lk(previewMu_);
        preview_ = std::make_unique<powderfit::Model>(model);
    }
    {
        std::lock_guard lk(progressMu_);
        progress_ = std::make_unique<Progress>();
        progress_->seed = s;
        progress_->ids = model.fitted();
        // Reserved to the limit, which the history never passes, so pushes from the callback never
        // reallocate.
        progress_->history.reserve(kErrorHistoryLimit);
    }
    // Both flags are set before the thread exists, so running() is already true when start
    // returns.
    cancel_ = false;
    running_ = true;
    auto start = std::make_shared<const powderfit::Model>(model);
    thread_ = std::thread([this, s, extras, start, done = std::move(done)] { run(s, extras, start, done); });
}

void FitRunner::run(std::uint32_t seed, powderfit::FitExtras extras, std::shared_ptr<const powderfit::Model> start,
                    Done done) {
    powderfit::FitOptions o;
    // Copies the extras into the FitExtras part of the options; the fields below override the
    // rest.
    static_cast<powderfit::FitExtras&>(o) = extras;
    o.clock.seed = seed;
    o.cancel = &cancel_;
    o.writePrintout = false;  // the studio writes no file but the parameter and results files
    // This callback runs on the fit thread. When p.best is null, the previous best point is kept.
    o.progress = [this](const powderfit::FitProgressInfo& p) {
        std::lock_guard lk(progressMu_);
        Progress& pr = *progress_;
        pr.evaluations = p.evaluations;
        pr.error = p.error;
        if (p.best) pr.best.assign(p.best->begin(), p.best->end());
        // A point is recorded only when the best error drops below the last recorded one, so the
        // history stays in decreasing order of error.
        if ((pr.history.empty() || p.bestError < pr.history.back()[1]) && pr.history.size() < kErrorHistoryLimit)
            pr.history.push_back({static_cast<double>(p.evaluations), p.bestError});
        pr.bestError = p.bestError;
    };
    FitOutcome out;
    try {
        const powderfit::FitResult r = fitModel_->fit(o);
        if (!r.ran) {
            out.message = "no parameter is flagged for the fit";
        } else {
            // The record pairs the result with the untouched starting model and the model as fit()
            // left it.
            out.record = std::make_shared<const FitRecord>(FitRecord{r, *start, *fitModel_});
            if (r.cancelled) out.message = "stopped after " + std::to_string(r.evaluations) + " evaluations";
        }
    } catch (const std::exception& e) {
        out.message = e.what();
    }
    // done runs under the owner's lock, and running_ is cleared only after it returns, so a caller
    // that sees no fit running under that lock also sees its outcome.
    std::lock_guard lk(ownerMu_);
    done(std::move(out));
    running_ = false;
}

void FitRunner::wait() {
    while (running_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard lk(ownerMu_);  // start() joins under it too
    if (thread_.joinable()) thread_.join();
}

std::string FitRunner::progressJson() {
    // Progress is copied out under progressMu_, so the simulation below never holds up the fit's
    // callback.
    Progress pr;
    {
        std::lock_guard lk(progressMu_);
        if (!progress_) return json({{"running", false}}).dump();
        pr = *progress_;
    }
    json j = {{"running", running_.load()}, {"seed", std::to_string(pr.seed)}, {"evaluations", pr.evaluations},
              {"error", errorText(pr.error)}, {"bestError", errorText(pr.bestError)}};
    json hist = json::array();
    for (const auto& h : pr.history) hist.push_back({h[0], errorText(h[1])});
    j["history"] = hist;
    json values = json::object();
    // Values and the trace are sent only when the best point has one value per fitted parameter;
    // before the first best point, best is empty.
    if (pr.best.size() == pr.ids.size() && !pr.best.empty()) {
        std::lock_guard lk(previewMu_);
        std::vector<float> f(static_cast<std::size_t>(preview_->points())), y(f.size());
        try {
            // If set or simulate throws, the values already filled in are still sent, without a
            // trace.
            for (std::size_t i = 0; i < pr.ids.size(); ++i) {
                preview_->set(pr.ids[i].name, pr.best[i], pr.ids[i].species, pr.ids[i].nucleus);
                values[pr.ids[i].key()] = text(pr.best[i]);
            }
            preview_->simulate(f, y);
            j["trace"] = plotArray(y);
        } catch (const std::exception&) {
            // A point the preview cannot show (no spectrum): the trace is left out.
        }
    }
    j["values"] = values;
    return j.dump();
}

}  // namespace studio
