#include "simulation/pool.hpp"

#include <pthread.h>

#include <chrono>

namespace pf {

namespace {

// How long a worker watches for the next run before it sleeps.
constexpr auto WATCH = std::chrono::microseconds(200);

// Forks this process has gone through, counted in the child.
std::atomic<std::uint64_t> forks{0};

std::uint64_t forksSoFar() {
    static const bool counting = [] {
        pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1); });
        return true;
    }();
    (void)counting;
    return forks.load();
}

}  // namespace

SweepPool::SweepPool(int nthreads) : parts_(nthreads > 1 ? nthreads : 1), born_(forksSoFar()) {
    try {
        for (int p = 1; p < nthreads; ++p) t_->workers.emplace_back([this, p] { loop(p); });
    } catch (...) {
        stopWorkers();  // the workers already started end before the error leaves
        throw;
    }
}

SweepPool::~SweepPool() {
    if (orphaned()) {
        // Left as the fork found them: a thread object of a thread that is
        // gone cannot be joined, and destroying it would end the process.
        (void)t_.release();
        return;
    }
    stopWorkers();
}

bool SweepPool::orphaned() const { return born_ != forks.load(); }

void SweepPool::stopWorkers() {
    {
        std::lock_guard<std::mutex> lk(t_->mu);
        stop_ = true;
    }
    t_->start.notify_all();
    for (auto& t : t_->workers) t.join();
    t_->workers.clear();
}

void SweepPool::run(Fn fn, void* ctx) {
    if (orphaned()) {
        for (int p = 0; p < parts_; ++p) fn(ctx, p, parts_);
        return;
    }
    fn_ = fn;
    ctx_ = ctx;
    pending_.store(parts_ - 1);
    generation_.fetch_add(1);  // publishes fn_ and ctx_
    // A worker going to sleep counts itself under the lock and then looks at
    // the generation once more, so it either sees this run or is woken here.
    if (sleepers_.load() > 0) {
        std::lock_guard<std::mutex> lk(t_->mu);
        t_->start.notify_all();
    }
    fn(ctx, 0, parts_);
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
                std::unique_lock<std::mutex> lk(t_->mu);
                sleepers_.fetch_add(1);
                t_->start.wait(lk, [&] { return stop_.load() || generation_.load() != seen; });
                sleepers_.fetch_sub(1);
                break;
            }
            std::this_thread::yield();  // lets a busy thread have the core if there are too few
        }
        if (stop_.load()) return;
        seen = generation_.load();
        fn_(ctx_, part, parts_);
        pending_.fetch_sub(1);
    }
}

}  // namespace pf
