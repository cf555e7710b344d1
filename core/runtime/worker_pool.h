// The host thread pool of every CPU run and of the emulated CUDA device's
// launches. Threads live for one run. Workers never let an exception escape:
// the first one is kept and re-raised on the calling thread once every worker
// has joined, and the others are told to stop. The calling thread alone calls
// the progress callback.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>

#include "core/runtime/host_interpreter.h"

namespace vorn::runtime {

// (done, total, elapsed milliseconds); called on the calling thread only.
using ProgressCallback = std::function<void(std::int64_t, std::int64_t, float)>;

// The number of CPUs the process may run on (its affinity mask), at least 1.
int usable_cpu_count();

// num_threads when at least 1, else the usable CPU count.
int resolve_thread_count(int num_threads);

// What the threads of one run share: the native transport error word, the
// cancel flag, the first exception raised by any thread of the run and what
// the run holds for its workers.
class RunState {
public:
    RunState() = default;
    ~RunState() { let_go_of_hold(); }
    RunState(const RunState&) = delete;
    RunState& operator=(const RunState&) = delete;

    void raise_error_flags(std::uint32_t bits) { error_word_.fetch_or(bits, std::memory_order_relaxed); }
    std::uint32_t error_flags() const { return error_word_.load(std::memory_order_relaxed); }

    void cancel() { cancelled_.store(true, std::memory_order_relaxed); }
    bool cancelled() const { return cancelled_.load(std::memory_order_relaxed); }

    // Work stops once the error word is non-zero or the run was cancelled.
    bool stopped() const { return cancelled() || error_flags() != 0; }

    // Keeps the exception being handled when it is the run's first, and
    // cancels the run. Call only from a catch block.
    void capture_current_exception() noexcept;

    // Re-raises the kept exception, if any.
    void rethrow_if_failed();

    // As capture_current_exception, for the exception of the interrupt check:
    // the run then counts as interrupted.
    void capture_interrupt() noexcept;
    // The run was stopped by an interrupt (Ctrl-C) before anything failed.
    bool interrupted() const { return interrupted_.load(std::memory_order_relaxed); }

    // Gives the run something to hold for its workers, such as a scene's
    // read hold taken before they start: `let_go` is called once, by the
    // worker that finishes last (or after the join when no worker ran), so
    // whatever waits for it (a change asked for on the calling thread by a
    // signal handler) waits for the workers, not for the end of the run.
    void hold_for_workers(std::function<void()> let_go);
    void let_go_of_hold() noexcept;

private:
    std::atomic<std::uint32_t> error_word_{0};
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> interrupted_{false};
    std::mutex mutex_;
    std::exception_ptr first_;
    std::function<void()> hold_;

    bool keep_current_exception() noexcept;  // true when it was the first
};

// Runs body(thread index) on n new threads while the calling thread runs
// monitor (when given) and then waits, making the interrupt check about every
// kInterruptCheckInterval and once more when the workers are done (so that a
// run of many short pools still sees Ctrl-C); joins every thread, then
// re-raises the first exception of a worker, the monitor or the check. An
// exception in one cancels the run. The last worker to finish lets go of the
// run's hold.
void run_pool(int n, RunState& state, const std::function<void(int)>& body, const std::function<void()>& monitor);

// Every row of every pass, handed out one at a time in pass order to whichever
// of the n threads is free: row(t, pass, y) on thread t. The passes of one row
// run one after the other, never at once, in pass order (a row waits while its
// previous pass still runs elsewhere), so sums kept per row come out the same
// at any thread count, while no thread idles at the end of a run because its
// fixed share was larger. With fewer than 8n rows thread t keeps rows t, t + n,
// ... of every pass instead. Once the run is cancelled, each thread stops after
// its current row, skipping the remaining ones. With a progress callback and
// passes > 0, the calling thread waits for each pass in turn to be completed
// and reports (pass + 1, passes, milliseconds since start).
// `thread_scope`, when given, wraps each worker's whole share of the run: it
// is called on the worker with the thread index and the work to run (for
// example to hold a lock for exactly that long) and must run it once.
void run_pass_rows(int n, int passes, int rows, RunState& state,
                   const std::function<void(int thread, int pass, int row)>& row, const ProgressCallback& progress,
                   std::chrono::steady_clock::time_point start,
                   const std::function<void(int thread, const std::function<void()>& work)>& thread_scope = {});

// Items 0 .. count - 1 handed out by one atomic counter; item(t, index).
// Items are skipped once the run is stopped.
void run_counted_items(int n, std::int64_t count, RunState& state,
                       const std::function<void(int thread, std::int64_t index)>& item);

// Items 0 .. count - 1 in blocks of `block` consecutive items, each block
// handed to whichever of the n threads is free: items(first, end). The
// calling thread looks for Ctrl-C meanwhile (run_pool); blocks are skipped
// once the run is stopped, and an item that may itself be long asks
// state.stopped() as it goes. For runs over elements that each write only
// their own outputs, so the result does not depend on the threads.
void run_item_blocks(int n, std::int64_t count, std::int64_t block, RunState& state,
                     const std::function<void(std::int64_t first, std::int64_t end)>& items);

// body(index, stop) for items 0 .. count - 1 on as many threads as the
// process has CPUs, in blocks of consecutive items (eight or more blocks per
// thread, at most 4,096 items each); stop() tells an item that is itself
// long (a solver's iterations) that the run was stopped. Ctrl-C, or the
// first exception of an item, is raised here once every worker has joined.
template <class Body>
void run_items(std::int64_t count, Body&& body) {
    const int threads = resolve_thread_count(0);
    const std::int64_t block = std::min<std::int64_t>(4096, std::max<std::int64_t>(1, count / (8 * threads)));
    RunState state;
    const auto stop = [&state]() { return state.stopped(); };
    run_item_blocks(threads, count, block, state, [&](std::int64_t first, std::int64_t end) {
        for (std::int64_t i = first; i < end && !state.stopped(); ++i) body(i, stop);
    });
}

}  // namespace vorn::runtime
