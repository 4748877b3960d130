#include "simulation/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace pf;

namespace {

struct Tally {
    std::atomic<int> calls{0};
    std::atomic<long> partSum{0};
};

void count(void* ctx, int part, int nparts) {
    auto& t = *static_cast<Tally*>(ctx);
    EXPECT_EQ(nparts, 3);
    t.calls.fetch_add(1);
    t.partSum.fetch_add(part);
}

}  // namespace

// Runs handed over back to back (workers still watching) and after pauses
// long enough for the workers to fall asleep: every run reaches every part
// exactly once, and run() returns only when all parts are done.
TEST(SweepPool, EveryRunReachesEveryPartOnceAwakeOrAsleep) {
    SweepPool pool(3);
    ASSERT_EQ(pool.size(), 3);
    for (int run = 0; run < 3000; ++run) {
        Tally t;
        pool.run(&count, &t);
        ASSERT_EQ(t.calls.load(), 3) << "run " << run;
        ASSERT_EQ(t.partSum.load(), 0 + 1 + 2) << "run " << run;
        if (run % 500 == 499) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

TEST(SweepPool, SinglePartRunsOnTheCaller) {
    SweepPool pool(1);
    const auto caller = std::this_thread::get_id();
    std::thread::id ran;
    pool.run([](void* ctx, int part, int nparts) {
        EXPECT_EQ(part, 0);
        EXPECT_EQ(nparts, 1);
        *static_cast<std::thread::id*>(ctx) = std::this_thread::get_id();
    }, &ran);
    EXPECT_EQ(ran, caller);
}
