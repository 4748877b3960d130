#pragma once
// The studio's one running fit.  A fit runs on a copy of the model in a
// thread of its own, so the page keeps being answered: it reads the fit's
// progress (evaluations, the error so far and the best point's simulated
// trace) from here while the fit runs, and may stop it, which ends it at its
// next evaluation on the best point so far.
//
// The one idea: the owner's state changes only under the owner's lock.  The
// runner is given that lock, and hands the finished fit to the owner's
// `done` while holding it; the fit counts as running until `done` returned,
// so a request that sees no fit running also sees its result.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "history.hpp"
#include "powderfit/model.hpp"

namespace studio {

// How a fit ended: its record when it ran (stopped or not), and a message
// for the page ("" after a fit that ended by itself).
struct FitOutcome {
    std::shared_ptr<const FitRecord> record;
    std::string message;
};

class FitRunner {
public:
    using Done = std::function<void(FitOutcome)>;  // called under the owner's lock

    explicit FitRunner(std::mutex& ownerMu);
    ~FitRunner();  // stops a running fit and waits for it
    FitRunner(const FitRunner&) = delete;
    FitRunner& operator=(const FitRunner&) = delete;

    // Starts a fit of a copy of `model` with these options and this seed (a
    // random one from 0 to 2^31 - 1 when none).
    // REQUIRES: the owner's lock held; !running(); the options checked.
    void start(const powderfit::Model& model, std::optional<std::uint32_t> seed, const powderfit::FitExtras& extras,
               Done done);
    void stop() { cancel_ = true; }  // the fit ends at its next evaluation
    bool running() const { return running_; }
    // Waits until the fit has ended and handed over its result.
    // REQUIRES: the owner's lock not held.
    void wait();
    // The progress of the running (or last) fit as the page reads it:
    // {"running": false} before the first fit.
    std::string progressJson();

private:
    struct Progress;  // what the fit has reached
    void run(std::uint32_t seed, powderfit::FitExtras extras, std::shared_ptr<const powderfit::Model> start, Done done);

    std::mutex& ownerMu_;
    std::atomic<bool> running_{false};
    std::atomic<bool> cancel_{false};
    std::thread thread_;
    std::unique_ptr<powderfit::Model> fitModel_;
    std::mutex progressMu_;
    std::unique_ptr<Progress> progress_;
    std::mutex previewMu_;
    std::unique_ptr<powderfit::Model> preview_;  // simulates the running fit's best point
};

}  // namespace studio
