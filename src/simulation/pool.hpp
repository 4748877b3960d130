#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace pf {

// A fixed set of worker threads that run one job split into parts.  Threads
// are started once; a run allocates nothing.  Simulations of a fit follow
// each other closely, so a worker that has finished a part keeps watching for
// the next run for a short while before it sleeps: handing a run to a
// watching worker needs no system call.
//
// A process forked from one with a pool (Python's process pools) has none of
// the pool's threads: there the pool is orphaned.  It runs every part on the
// caller, and when destroyed it leaves its threads and lock behind untouched,
// since joining a thread that is not there, or tearing down a lock whose
// sleepers are gone, would wait for ever.  Its owner replaces it (orphaned()).
class SweepPool {
public:
    using Fn = void (*)(void* ctx, int part, int nparts);
    // nthreads: total parts per run, the caller included.  Throws
    // std::system_error when a thread cannot be started (a process limit).
    explicit SweepPool(int nthreads);
    ~SweepPool();
    SweepPool(const SweepPool&) = delete;
    SweepPool& operator=(const SweepPool&) = delete;

    int size() const { return parts_; }
    // Calls fn(ctx, p, size()) for every part p; the caller runs part 0.
    void run(Fn fn, void* ctx);
    // True in a process forked after the pool was made.
    bool orphaned() const;

private:
    void loop(int part);
    void stopWorkers();
    // What a forked process must not touch: the threads and the lock.
    struct Threads {
        std::vector<std::thread> workers;
        std::mutex mu;  // guards sleeping and waking
        std::condition_variable start;
    };
    std::unique_ptr<Threads> t_ = std::make_unique<Threads>();
    int parts_ = 1;
    std::uint64_t born_ = 0;  // forks seen by this process when the pool was made
    std::atomic<std::uint64_t> generation_{0};  // runs started
    std::atomic<int> pending_{0};               // parts of the current run not yet done
    std::atomic<int> sleepers_{0};              // workers waiting on start
    std::atomic<bool> stop_{false};
    Fn fn_ = nullptr;  // written before generation_ moves on
    void* ctx_ = nullptr;
};

}  // namespace pf
