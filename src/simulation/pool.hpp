#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace pf {

// A fixed set of worker threads that run one job split into parts.  Threads
// are started once; a run allocates nothing.  Simulations of a fit follow
// each other closely, so a worker that has finished a part keeps watching for
// the next run for a short while before it sleeps: handing a run to a
// watching worker needs no system call.
class SweepPool {
public:
    using Fn = void (*)(void* ctx, int part, int nparts);
    // nthreads: total parts per run, the caller included.  Throws
    // std::system_error when a thread cannot be started (a process limit).
    explicit SweepPool(int nthreads);
    ~SweepPool();
    SweepPool(const SweepPool&) = delete;
    SweepPool& operator=(const SweepPool&) = delete;

    int size() const { return static_cast<int>(workers_.size()) + 1; }
    // Calls fn(ctx, p, size()) for every part p; the caller runs part 0.
    void run(Fn fn, void* ctx);

private:
    void loop(int part);
    void stopWorkers();
    std::vector<std::thread> workers_;
    std::mutex mu_;  // guards sleeping and waking
    std::condition_variable start_;
    std::atomic<std::uint64_t> generation_{0};  // runs started
    std::atomic<int> pending_{0};               // parts of the current run not yet done
    std::atomic<int> sleepers_{0};              // workers waiting on start_
    std::atomic<bool> stop_{false};
    Fn fn_ = nullptr;  // written before generation_ moves on
    void* ctx_ = nullptr;
};

}  // namespace pf
