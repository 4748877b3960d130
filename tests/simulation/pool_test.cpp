#include "simulation/pool.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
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

// A forked child has none of the pool's threads (Python's process pools fork
// a process that has simulated): there the pool runs every part on the caller
// and lets go when destroyed, where joining the workers or tearing down the
// lock they sleep on would hang.  The parent's pool goes on as before.
TEST(SweepPool, ForkedChildRunsOnTheCallerAndLetsGo) {
    auto pool = std::make_unique<SweepPool>(3);
    Tally t;
    pool->run(&count, &t);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the workers asleep on the lock
    ASSERT_FALSE(pool->orphaned());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(30);  // a hang ends the child by SIGALRM
        Tally c;
        const bool orphaned = pool->orphaned();
        pool->run(&count, &c);
        pool.reset();
        SweepPool fresh(3);  // a pool made in the child has threads again
        Tally f;
        fresh.run(&count, &f);
        _exit(orphaned && !fresh.orphaned() && c.calls == 3 && c.partSum == 3 && f.calls == 3 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(pool->orphaned());
    Tally after;
    pool->run(&count, &after);
    EXPECT_EQ(after.calls.load(), 3);
}
