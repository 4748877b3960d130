#include "simulation/pool.hpp"

#include <chrono>

namespace pf {

namespace {

// How long a worker watches for the next run before it sleeps.
constexpr auto WATCH = std::chrono::microseconds(200);

}  // namespace

SweepPool::SweepPool(int nthreads) {
    try {
        for (int p = 1; p < nthreads; ++p) workers_.emplace_back([this, p] { loop(p); });
    } catch (...) {
        stopWorkers();  // the workers already started end before the error leaves
        throw;
    }
}

SweepPool::~SweepPool() { stopWorkers(); }

void SweepPool::stopWorkers() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        stop_ = true;
    }
    start_.notify_all();
    for (auto& t : workers_) t.join();
    workers_.clear();
}

void SweepPool::run(Fn fn, void* ctx) {
    fn_ = fn;
    ctx_ = ctx;
    pending_.store(static_cast<int>(workers_.size()));
    generation_.fetch_add(1);  // publishes fn_ and ctx_
    // A worker going to sleep counts itself under the lock and then looks at
    // the generation once more, so it either sees this run or is woken here.
    if (sleepers_.load() > 0) {
        std::lock_guard<std::mutex> lk(mu_);
        start_.notify_all();
    }
    fn(ctx, 0, size());
    for (int spins = 0; pending_.load() > 0; ++spins)
        if (spins >= 1000) std::this_thread::yield();
}

void SweepPool::loop(int part) {
    std::uint64_t seen = 0;
    for (;;) {
        const auto until = std::chrono::steady_clock::now() + WATCH;
        for (int spins = 0; generation_.load() == seen && !stop_.load(); ++spins) {
            if (spins % 256 != 255) continue;
            if (std::chrono::steady_clock::now() > until) {
                std::unique_lock<std::mutex> lk(mu_);
                sleepers_.fetch_add(1);
                start_.wait(lk, [&] { return stop_.load() || generation_.load() != seen; });
                sleepers_.fetch_sub(1);
                break;
            }
            std::this_thread::yield();  // lets a busy thread have the core if there are too few
        }
        if (stop_.load()) return;
        seen = generation_.load();
        fn_(ctx_, part, size());
        pending_.fetch_sub(1);
    }
}

}  // namespace pf
