#include "simulation/pool.hpp"

namespace pf {

SweepPool::SweepPool(int nthreads) {
    for (int p = 1; p < nthreads; ++p) workers_.emplace_back([this, p] { loop(p); });
}

SweepPool::~SweepPool() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        stop_ = true;
    }
    start_.notify_all();
    for (auto& t : workers_) t.join();
}

void SweepPool::run(Fn fn, void* ctx) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        fn_ = fn;
        ctx_ = ctx;
        pending_ = static_cast<int>(workers_.size());
        ++generation_;
    }
    start_.notify_all();
    fn(ctx, 0, size());
    std::unique_lock<std::mutex> lk(mu_);
    done_.wait(lk, [this] { return pending_ == 0; });
}

void SweepPool::loop(int part) {
    std::uint64_t seen = 0;
    for (;;) {
        Fn fn;
        void* ctx;
        {
            std::unique_lock<std::mutex> lk(mu_);
            start_.wait(lk, [&] { return stop_ || generation_ != seen; });
            if (stop_) return;
            seen = generation_;
            fn = fn_;
            ctx = ctx_;
        }
        fn(ctx, part, size());
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (--pending_ == 0) done_.notify_one();
        }
    }
}

}  // namespace pf
