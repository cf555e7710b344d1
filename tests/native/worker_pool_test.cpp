// The host worker pool: exceptions of workers and of the progress callback
// reach the caller after every worker joined, the shared error word, the
// rows of passes handed out in pass order, and the atomic item counter.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/runtime/worker_pool.h"

using namespace vorn::runtime;

namespace {

// Drives the pool through run_pool, run_pass_rows and run_counted_items with bodies that count,
// block or throw, then checks the counts once the call has returned or thrown. A RunState passed
// to each run carries its outcome: error bits that stop it quietly, or a cancellation that goes
// with an exception raised in the caller. It keeps that outcome, so each separate run gets a state
// of its own. Progress callbacks run on the calling thread, while rows and items run on the
// workers, which is why shared counters are atomic or behind a mutex.
struct WorkerError {
    int thread;
};

// steady_clock cannot be set back, so a span measured from this start is not negative.
auto now() { return std::chrono::steady_clock::now(); }

}  // namespace

// A positive request is taken as it stands, even above the CPU count; zero and negative requests
// both fall back to the number of CPUs in the affinity mask.
TEST(WorkerPool, ThreadCountRule) {
    EXPECT_EQ(resolve_thread_count(1), 1);
    EXPECT_EQ(resolve_thread_count(7), 7);
    cpu_set_t mask;
    CPU_ZERO(&mask);
    ASSERT_EQ(sched_getaffinity(0, sizeof(mask), &mask), 0);
    EXPECT_EQ(resolve_thread_count(0), CPU_COUNT(&mask));
    EXPECT_EQ(resolve_thread_count(-3), CPU_COUNT(&mask));
}

TEST(WorkerPool, DefaultThreadCountFollowsTheAffinityMask) {
    // Confined to one CPU (as under taskset -c N), a run starts one worker.
    cpu_set_t saved;
    CPU_ZERO(&saved);
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
    // CPU 0 may lie outside the mask this process was given, so the test confines itself to the
    // lowest CPU that is in it.
    int first = 0;
    while (!CPU_ISSET(first, &saved)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    // Counted while confined but compared only after the mask is restored, so a mismatch does not
    // leave later tests on one CPU.
    const int confined = resolve_thread_count(0);
    ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
    EXPECT_EQ(confined, 1);
    // The full count is back right after the restore, so the confined value must not have been
    // cached.
    EXPECT_EQ(usable_cpu_count(), CPU_COUNT(&saved));
}

TEST(WorkerPool, WorkerExceptionReachesCallerAfterEveryWorkerJoined) {
    for (int n : {1, 2, 5}) {
        RunState state;
        std::atomic<int> finished{0};
        auto body = [&](int t) {
            // The last worker throws at once while the others sleep. With n = 1 the only worker
            // throws and finished stays 0.
            if (t == n - 1) throw WorkerError{t};
            // The others keep running for a while; they must have finished
            // before the caller sees the exception.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            finished.fetch_add(1);
        };
        try {
            run_pool(n, state, body, {});
            FAIL() << "no exception";
        } catch (const WorkerError& e) {
            EXPECT_EQ(e.thread, n - 1);
            EXPECT_EQ(finished.load(), n - 1);
        }
        // A worker's exception also leaves the state cancelled, unlike the error bits tested
        // below.
        EXPECT_TRUE(state.cancelled());
    }
}

TEST(WorkerPool, OnlyTheFirstOfManyExceptionsIsRaised) {
    RunState state;
    // All eight workers throw, and which exception wins depends on timing, so only the type is
    // checked. The others must be swallowed inside their threads, since an exception leaving a
    // std::thread ends the process.
    EXPECT_THROW(run_pool(8, state, [](int t) { throw std::out_of_range(std::to_string(t)); }, {}), std::out_of_range);
    // The pool is reusable: a new run starts clean.
    RunState clean;
    std::atomic<int> ran{0};
    run_pool(4, clean, [&](int) { ran.fetch_add(1); }, {});
    EXPECT_EQ(ran.load(), 4);
}

TEST(WorkerPool, ErrorWordCollectsBitsFromAllThreads) {
    RunState state;
    EXPECT_FALSE(state.stopped());
    // The four workers raise 1, 2, 4 and 8, which combine to 15 only if no concurrent update is
    // lost.
    run_pool(4, state, [&](int t) { state.raise_error_flags(1u << t); }, {});
    EXPECT_EQ(state.error_flags(), 15u);
    EXPECT_TRUE(state.stopped());
    // Error bits stop a run without cancelling it: run_pool returned normally, and the caller has
    // to read the flags.
    EXPECT_FALSE(state.cancelled());
}

TEST(PassRows, EveryRowOfEveryPassRunsOnceAndTheRowsPassesInOrder) {
    // Few rows per thread (each keeps its own) and many (rows shared out).
    for (const auto& [n, rows] : {std::pair{1, 9}, {3, 9}, {8, 9}, {20, 9}, {3, 30}, {4, 70}}) {
        SCOPED_TRACE(::testing::Message() << n << " threads, " << rows << " rows");
        const int passes = 4;
        // Guards runs and next_pass, which the workers write and the progress callback reads
        // during the run.
        std::mutex mutex;
        std::vector<std::vector<int>> runs(passes, std::vector<int>(rows, 0));
        std::vector<int> next_pass(rows, 0);  // of each row
        std::vector<std::atomic<int>> inside(rows);
        std::vector<std::pair<std::int64_t, std::int64_t>> reports;
        const auto caller = std::this_thread::get_id();
        RunState state;
        run_pass_rows(
            n, passes, rows, state,
            [&](int, int pass, int y) {
                // fetch_add returns the old value, so anything but 0 means another worker is in
                // this row. This is done outside the mutex, which would otherwise hide an overlap.
                EXPECT_EQ(inside[size_t(y)].fetch_add(1), 0) << "two passes of row " << y << " at once";
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    ++runs[pass][y];
                    EXPECT_EQ(next_pass[y], pass) << "row " << y;
                    next_pass[y] = pass + 1;
                }
                // Gives other threads a chance to run while the row is still marked as occupied,
                // so that an overlap is more likely to show.
                std::this_thread::yield();
                inside[size_t(y)].fetch_sub(1);
            },
            [&](std::int64_t done, std::int64_t total, float ms) {
                EXPECT_EQ(std::this_thread::get_id(), caller);
                EXPECT_GE(ms, 0.0f);
                // Every row of the reported pass is done.
                std::lock_guard<std::mutex> lock(mutex);
                // done counts finished passes, so the pass just completed has index done - 1.
                for (int y = 0; y < rows; ++y) EXPECT_EQ(runs[done - 1][y], 1);
                reports.push_back({done, total});
            },
            now());
        for (int pass = 0; pass < passes; ++pass) {
            for (int y = 0; y < rows; ++y) EXPECT_EQ(runs[pass][y], 1);
        }
        ASSERT_EQ(reports.size(), size_t(passes));
        // One report per pass with none merged or skipped: (1, 4), (2, 4), (3, 4), (4, 4).
        for (int i = 0; i < passes; ++i) EXPECT_EQ(reports[i], (std::pair<std::int64_t, std::int64_t>{i + 1, passes}));
    }
}

TEST(PassRows, AWorkerHeldUpInOneRowLeavesTheOtherRowsToTheRest) {
    // Row 0 of the only pass returns only once every other row ran: the other
    // worker must take them all, whatever share a fixed division would give.
    const int rows = 17;
    std::mutex mutex;
    std::condition_variable changed;
    int others = 0;
    bool waited_out = false;
    RunState state;
    run_pass_rows(
        2, 1, rows, state,
        [&](int, int, int y) {
            std::unique_lock<std::mutex> lock(mutex);
            if (y != 0) {
                ++others;
                changed.notify_all();
                return;
            }
            // Waiting releases the mutex, so the other worker can count its rows. The 30 second
            // limit turns a division that keeps rows back for this worker into a failed check
            // instead of a hang.
            waited_out = !changed.wait_for(lock, std::chrono::seconds(30), [&] { return others == rows - 1; });
        },
        {}, now());
    EXPECT_FALSE(waited_out);
    EXPECT_EQ(others, rows - 1);
}

TEST(PassRows, ProgressExceptionStopsTheRunAndReachesTheCaller) {
    struct ProgressError {};
    const int n = 4, passes = 50, rows = 8;
    std::atomic<int> rows_run{0};
    std::atomic<int> busy{0};
    int calls = 0;
    RunState state;
    try {
        run_pass_rows(
            n, passes, rows, state,
            [&](int, int, int) {
                busy.fetch_add(1);
                // Makes the 400 rows slow enough that plenty remain when the callback throws after
                // the second pass.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                rows_run.fetch_add(1);
                busy.fetch_sub(1);
            },
            [&](std::int64_t done, std::int64_t, float) {
                ++calls;
                if (done == 2) throw ProgressError{};
            },
            now());
        FAIL() << "no exception";
    } catch (const ProgressError&) {
        EXPECT_EQ(busy.load(), 0);  // every worker had finished and joined
    }
    EXPECT_EQ(calls, 2);
    EXPECT_LT(rows_run.load(), passes * rows);  // the remaining rows were skipped
}

TEST(PassRows, WorkerExceptionStopsProgressAndReachesTheCaller) {
    const int n = 3, passes = 20, rows = 6;
    std::atomic<int> rows_run{0};
    std::vector<std::int64_t> reports;
    RunState state;
    EXPECT_THROW(run_pass_rows(
                     n, passes, rows, state,
                     [&](int, int pass, int y) {
                         // Row 4 of pass 1 never completes, so neither does that pass, and the
                         // reports end far short of 20.
                         if (pass == 1 && y == 4) throw std::length_error("row");
                         rows_run.fetch_add(1);
                     },
                     [&](std::int64_t done, std::int64_t, float) { reports.push_back(done); }, now()),
                 std::length_error);
    EXPECT_LT(rows_run.load(), passes * rows);
    EXPECT_LE(reports.size(), 2u);
}

TEST(PassRows, WithoutProgressOrPassesNothingWaits) {
    RunState state;
    std::atomic<int> rows_run{0};
    run_pass_rows(4, 3, 5, state, [&](int, int, int) { rows_run.fetch_add(1); }, {}, now());
    EXPECT_EQ(rows_run.load(), 15);
    int calls = 0;
    // With zero passes there is nothing to report, and the call must return without waiting for a
    // first pass.
    run_pass_rows(4, 0, 5, state, [&](int, int, int) { rows_run.fetch_add(1); },
                           [&](std::int64_t, std::int64_t, float) { ++calls; }, now());
    EXPECT_EQ(calls, 0);
}

TEST(PassRows, ThreadScopeWrapsEachWorkersWholeShare) {
    // Every row runs on the worker inside that worker's one scope; a scope
    // that fails is reported and the run still completes every pass.
    const int n = 3, passes = 4, rows = 7;
    std::vector<std::atomic<int>> scopes(n), inside(n);
    std::vector<std::thread::id> owner(n);
    std::atomic<int> stray{0};
    // Each worker sees its own copy, with -1 for no open scope, so a row run on a thread outside
    // its scope is counted as stray.
    thread_local int open_scope = -1;
    RunState state;
    std::vector<std::int64_t> reports;
    run_pass_rows(
        n, passes, rows, state,
        [&](int t, int, int) {
            if (open_scope == t && owner[size_t(t)] == std::this_thread::get_id()) {
                inside[size_t(t)].fetch_add(1);
            } else {
                stray.fetch_add(1);
            }
        },
        [&](std::int64_t done, std::int64_t, float) { reports.push_back(done); }, now(),
        [&](int t, const std::function<void()>& work) {
            scopes[size_t(t)].fetch_add(1);
            // Written before work() and read only by rows with the same t, so each worker keeps to
            // its own element.
            owner[size_t(t)] = std::this_thread::get_id();
            open_scope = t;
            work();
            open_scope = -1;
        });
    state.rethrow_if_failed();
    EXPECT_EQ(stray.load(), 0);
    int rows_inside = 0;
    for (int t = 0; t < n; ++t) {
        EXPECT_EQ(scopes[size_t(t)].load(), 1);
        rows_inside += inside[size_t(t)].load();
    }
    EXPECT_EQ(rows_inside, passes * rows);
    EXPECT_EQ(reports, (std::vector<std::int64_t>{1, 2, 3, 4}));

    RunState failing;
    EXPECT_THROW(run_pass_rows(
                     n, passes, rows, failing, [](int, int, int) {},
                     [](std::int64_t, std::int64_t, float) {}, now(),
                     [](int t, const std::function<void()>& work) {
                         // Worker 1 fails without calling work, so its share never starts through
                         // this scope; the call must still come back with the error.
                         if (t == 1) throw WorkerError{t};
                         work();
                     }),
                 WorkerError);
}

TEST(CountedItems, EveryItemRunsExactlyOnceAndStopsOnTheErrorWord) {
    for (int n : {1, 4, 9}) {
        std::vector<std::atomic<int>> hits(1000);
        RunState state;
        run_counted_items(n, 1000, state, [&](int, std::int64_t i) { hits[size_t(i)].fetch_add(1); });
        for (auto& h : hits) EXPECT_EQ(h.load(), 1);
    }
    RunState state;
    std::atomic<int> ran{0};
    run_counted_items(4, 100000, state, [&](int, std::int64_t i) {
        ran.fetch_add(1);
        // The bits raise no exception: the call returns early and normally, leaving the reason in
        // error_flags.
        if (i == 10) state.raise_error_flags(4);
    });
    EXPECT_LT(ran.load(), 100000);
    EXPECT_EQ(state.error_flags(), 4u);
}

namespace {

struct Interrupted {};
// Globals, because the hook is installed as a plain function pointer, which cannot carry captured
// state.
std::atomic<int> interrupt_checks{0};
std::atomic<bool> interrupt_pending{false};

void interrupt_when_pending() {
    // Counted before the throw, so the trigger thread below can see that checks are taking place.
    interrupt_checks.fetch_add(1);
    if (interrupt_pending.load()) throw Interrupted{};
}

// Installs the check for one test and removes it again.
struct InterruptHook {
    InterruptHook() {
        interrupt_checks = 0;
        interrupt_pending = false;
        set_interrupt_check(&interrupt_when_pending);
    }
    // Also runs when a test leaves early, so the check does not stay installed for later tests.
    ~InterruptHook() { set_interrupt_check(nullptr); }
};

}  // namespace

TEST(WorkerPool, InterruptCheckCancelsARunWithoutProgressCallback) {
    // Workers that would run for ever unless cancelled: the calling thread's
    // periodic check is the only way out.
    InterruptHook hook;
    for (const bool with_progress : {false, true}) {
        SCOPED_TRACE(with_progress);
        // The first turn leaves this true. interrupt_checks is not reset, so in the second turn
        // the trigger may fire at once.
        interrupt_pending = false;
        RunState state;
        std::atomic<int> stopped_rows{0};
        std::thread trigger([] {
            while (interrupt_checks.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            interrupt_pending = true;
        });
        const ProgressCallback progress = [](std::int64_t, std::int64_t, float) {};
        EXPECT_THROW(run_pass_rows(
                         3, 2, 3, state,
                         [&](int, int, int) {
                             while (!state.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                             // Three workers hold the three rows of pass 0 until cancellation. A
                             // count of 6 would mean that pass 1 was started too.
                             stopped_rows.fetch_add(1);
                         },
                         with_progress ? progress : ProgressCallback{}, now()),
                     Interrupted);
        // Must come before trigger goes out of scope, since destroying a joinable std::thread ends
        // the process.
        trigger.join();
        EXPECT_TRUE(state.cancelled());
        EXPECT_EQ(stopped_rows.load(), 3) << "each worker left its row, then skipped the rest";
    }
}

TEST(WorkerPool, APoolShorterThanTheCheckIntervalStillLooksForAnInterrupt) {
    // A run made of many short pools (the photon runs' waves) must see
    // Ctrl-C even though none of its pools waits a whole check interval.
    InterruptHook hook;
    interrupt_pending = true;
    RunState state;
    std::atomic<int> items{0};
    EXPECT_THROW(run_counted_items(2, 4, state, [&](int, std::int64_t) { items.fetch_add(1); }), Interrupted);
    EXPECT_TRUE(state.interrupted());
    // All four items ran, yet the interrupt is still raised: finished work does not hide it.
    EXPECT_EQ(items.load(), 4);
    // Nothing pending: the look costs the pool nothing else.
    interrupt_pending = false;
    // A fresh state is needed, as the first one stays marked as interrupted.
    RunState quiet;
    EXPECT_NO_THROW(run_counted_items(2, 4, quiet, [](int, std::int64_t) {}));
    EXPECT_FALSE(quiet.cancelled());
}
