#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace pf {

// A fixed set of worker threads that run one job split into parts.  Threads
// are started once; a run allocates nothing.
class SweepPool {
public:
    using Fn = void (*)(void* ctx, int part, int nparts);
    explicit SweepPool(int nthreads);  // total parts per run, the caller included
    ~SweepPool();
    SweepPool(const SweepPool&) = delete;
    SweepPool& operator=(const SweepPool&) = delete;

    int size() const { return static_cast<int>(workers_.size()) + 1; }
    // Calls fn(ctx, p, size()) for every part p; the caller runs part 0.
    void run(Fn fn, void* ctx);

private:
    void loop(int part);
    std::vector<std::thread> workers_;
    std::mutex mu_;
    std::condition_variable start_, done_;
    std::uint64_t generation_ = 0;
    int pending_ = 0;
    bool stop_ = false;
    Fn fn_ = nullptr;
    void* ctx_ = nullptr;
};

}  // namespace pf
