// The worker pool: a parallel run covers every block once, whoever is free to take part, and never
// waits for a worker busy elsewhere; a task that has not started can be taken back; what a task
// throws reaches whoever joins it; a forked child gets a fresh pool.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "zel/worker_pool.hpp"

namespace zel::pool {
namespace {

/// `count` tasks that hold a worker each until the gate opens, all running once made.
class Occupied {
public:
    explicit Occupied(unsigned count) : started_(count) {
        for (unsigned i = 0; i < count; ++i)
            tasks_.push_back(run_beside([this] {
                started_.count_down();
                std::unique_lock<std::mutex> g(lock_);
                open_.wait(g, [&] { return opened_; });
            }));
        started_.wait();
    }
    ~Occupied() { open(); }

    void open() {
        {
            std::lock_guard<std::mutex> g(lock_);
            opened_ = true;
        }
        open_.notify_all();
    }

    std::vector<Beside>& tasks() { return tasks_; }

private:
    std::latch started_;
    std::mutex lock_;
    std::condition_variable open_;
    bool opened_ = false;
    std::vector<Beside> tasks_;  // last: joined while the gate is still there
};

/// Which thread ran each block, and how many times each ran.
struct Ledger {
    explicit Ledger(std::uint64_t blocks) : runs(blocks), on_caller(blocks) {}
    void record(std::uint64_t i) {
        runs[i].fetch_add(1);
        on_caller[i].store(std::this_thread::get_id() == caller);
    }
    std::vector<std::atomic<int>> runs;
    std::vector<std::atomic<bool>> on_caller;
    std::thread::id caller = std::this_thread::get_id();
};

void expect_each_once(const Ledger& l) {
    for (std::size_t i = 0; i < l.runs.size(); ++i) EXPECT_EQ(l.runs[i].load(), 1) << "block " << i;
}

TEST(ParallelBlocks, EveryBlockRunsOnceAndTheFirstOnTheCaller) {
    const struct {
        std::uint64_t blocks;
        unsigned width;
    } cases[] = {{1, 8}, {2, 2}, {5, 1}, {37, 64}, {1000, parallel_width()}, {3, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.blocks << " blocks, width " << c.width);
        Ledger l(c.blocks);
        std::vector<std::uint64_t> checked;  // the caller's own blocks, in order
        parallel_blocks(
            c.blocks, [&](std::uint64_t i) { l.record(i); }, [&](std::uint64_t i) { checked.push_back(i); },
            c.width);
        expect_each_once(l);
        EXPECT_TRUE(l.on_caller[0]);
        ASSERT_FALSE(checked.empty());
        EXPECT_EQ(checked.front(), 0u);
        for (const std::uint64_t i : checked) EXPECT_TRUE(l.on_caller[i]) << "checked in after block " << i;
    }
    parallel_blocks(0, [](std::uint64_t) { ADD_FAILURE() << "no block to run"; });
}

TEST(ParallelBlocks, TheCallerRunsEveryBlockAloneWhenEveryWorkerIsBusy) {
    Occupied busy(worker_cap());
    Ledger l(200);
    parallel_blocks(200, [&](std::uint64_t i) { l.record(i); }, 8);
    expect_each_once(l);
    for (std::size_t i = 0; i < l.on_caller.size(); ++i) EXPECT_TRUE(l.on_caller[i]) << "block " << i;
}

/// Runs a parallel run of width 2 whose first block (the caller's) waits until a helper has run
/// another block: true when one did, false after a minute without (a pool that does not grow).
bool helper_joins_in() {
    std::atomic<bool> helped{false};
    const auto caller = std::this_thread::get_id();
    bool seen = false;
    parallel_blocks(
        64,
        [&](std::uint64_t i) {
            if (i != 0) {
                if (std::this_thread::get_id() != caller) helped = true;
                return;
            }
            const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            while (!helped && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            seen = helped;
        },
        2);
    return seen;
}

TEST(ParallelBlocks, ALongTaskDoesNotKeepHelpersAway) {
    // Every worker the pool has made so far busy, as compilations would keep them.
    Occupied busy(3);
    EXPECT_TRUE(helper_joins_in());
}

TEST(ParallelBlocks, AnExceptionStopsTheRunAndPropagates) {
    const struct {
        const char* where;
        std::uint64_t body_throws_at;  // or none
        bool checkpoint_throws;
    } cases[] = {{"the caller's block", 0, false}, {"any thread's block", 17, false}, {"the checkpoint", 999, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        Ledger l(400);
        try {
            parallel_blocks(
                400,
                [&](std::uint64_t i) {
                    l.record(i);
                    if (i == c.body_throws_at) throw std::runtime_error("block");
                },
                [&](std::uint64_t) {
                    if (c.checkpoint_throws) throw std::runtime_error("checkpoint");
                },
                4);
            ADD_FAILURE() << "nothing propagated";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.checkpoint_throws ? "checkpoint" : "block");
        }
        for (std::size_t i = 0; i < l.runs.size(); ++i) EXPECT_LE(l.runs[i].load(), 1) << "block " << i;
        EXPECT_EQ(l.runs[0].load(), 1);
    }
}

TEST(Beside, ATaskTakenBackBeforeItStartsNeverRuns) {
    Occupied busy(worker_cap());
    std::atomic<int> ran{0};
    Beside cancelled = run_beside([&] { ++ran; });
    Beside joined = run_beside([&] { ++ran; });
    Beside dropped = run_beside([&] { ++ran; });
    EXPECT_TRUE(cancelled.cancel());
    EXPECT_TRUE(cancelled.cancel()) << "still taken back";
    EXPECT_FALSE(joined.join()) << "joining a task that has not started takes it back";
    dropped = {};
    busy.open();
    busy.tasks().clear();
    EXPECT_FALSE(cancelled.join());
    // Every worker is free now: a new task does run, after the three above if ever.
    std::latch after(1);
    Beside later = run_beside([&] { after.count_down(); });
    after.wait();
    EXPECT_TRUE(later.join());
    EXPECT_EQ(ran.load(), 0);
}

TEST(Beside, TheJoinerGetsWhatTheTaskThrew) {
    std::latch started(2);
    Beside joined = run_beside([&] {
        started.count_down();
        throw std::runtime_error("from the task");
    });
    {
        // Not joined: what it threw goes with it.
        Beside dropped = run_beside([&] {
            started.count_down();
            throw std::runtime_error("dropped");
        });
        started.wait();
    }
    try {
        joined.join();
        ADD_FAILURE() << "nothing thrown";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "from the task");
    }
    EXPECT_FALSE(joined.join()) << "joined once";
    std::atomic<bool> ran{false};
    std::latch done(1);
    Beside fine = run_beside([&] {
        ran = true;
        done.count_down();
    });
    done.wait();
    EXPECT_TRUE(fine.join());
    EXPECT_TRUE(ran);
}

// A child forked while one worker of the parent runs a task and another waits for one: the task
// counts as never run there, and the child's parallel runs find fresh helpers.
TEST(WorkerPool, AForkedChildStartsAFreshPool) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not start threads in the child of a process with threads";
#endif
    Occupied busy(1);
    ASSERT_TRUE(helper_joins_in());  // a worker that is idle at the fork
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fault = 0;
        if (busy.tasks()[0].join()) fault |= 1;  // at once: the parent's worker is not here
        Ledger l(300);
        parallel_blocks(300, [&](std::uint64_t i) { l.record(i); });
        for (const auto& runs : l.runs) fault |= runs.load() == 1 ? 0 : 2;
        if (!helper_joins_in()) fault |= 4;
        ::_exit(fault);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the parent's task was waited for; 2: a block ran other than once; "
                                         "4: no helper in the child";
    busy.open();
    EXPECT_TRUE(busy.tasks()[0].join());
}

} // namespace
} // namespace zel::pool
