#include "core/runtime/worker_pool.h"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <vector>

namespace vorn::runtime {

int usable_cpu_count() {
    // The CPUs this process may run on (taskset, cgroup cpusets), not the
    // machine's: more workers than that only contend for the same CPUs.
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof(mask), &mask) == 0) {
        const int n = CPU_COUNT(&mask);
        if (n > 0) return n;
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware < 1 ? 1 : static_cast<int>(hardware);
}

int resolve_thread_count(int num_threads) {
    if (num_threads >= 1) return num_threads;
    return usable_cpu_count();
}

void RunState::capture_current_exception() noexcept { keep_current_exception(); }

bool RunState::keep_current_exception() noexcept {
    bool kept = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!first_) {
            first_ = std::current_exception();
            kept = true;
        }
    }
    cancel();
    return kept;
}

void RunState::capture_interrupt() noexcept {
    if (keep_current_exception()) interrupted_.store(true, std::memory_order_relaxed);
}

void RunState::hold_for_workers(std::function<void()> let_go) {
    let_go_of_hold();
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = std::move(let_go);
}

void RunState::let_go_of_hold() noexcept {
    std::function<void()> let_go;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        let_go.swap(hold_);
    }
    if (let_go) let_go();
}

void RunState::rethrow_if_failed() {
    std::exception_ptr e;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        e = first_;
    }
    if (e) std::rethrow_exception(e);
}

void run_pool(int n, RunState& state, const std::function<void(int)>& body, const std::function<void()>& monitor) {
    if (n < 0) n = 0;
    std::vector<std::thread> threads;
    std::mutex running_mutex;
    std::condition_variable finished;
    // Counts the workers still to finish, those not yet started included, so
    // that the run's hold is let go only once every one of them is done.
    int running = n;
    auto worker_done = [&]() {
        bool last = false;
        {
            std::lock_guard<std::mutex> lock(running_mutex);
            last = --running == 0;
        }
        if (!last) return;
        state.let_go_of_hold();
        finished.notify_all();
    };
    try {
        threads.reserve(static_cast<std::size_t>(n));
        for (int t = 0; t < n; ++t) {
            try {
                threads.emplace_back([&, t]() noexcept {
                    try {
                        body(t);
                    } catch (...) {
                        state.capture_current_exception();
                    }
                    worker_done();
                });
            } catch (...) {
                // Threads t .. n - 1 never start.
                std::lock_guard<std::mutex> lock(running_mutex);
                running -= n - t;
                throw;
            }
        }
    } catch (...) {
        // A thread could not be started: the running ones see the cancel and
        // finish quickly; the monitor is not run.
        state.capture_current_exception();
    }
    if (!state.cancelled() && monitor) {
        try {
            monitor();
        } catch (...) {
            state.capture_current_exception();
        }
    }
    {
        std::unique_lock<std::mutex> lock(running_mutex);
        while (!finished.wait_for(lock, kInterruptCheckInterval, [&] { return running == 0; })) {
            if (state.cancelled()) continue;  // already stopping: nothing left to check for
            lock.unlock();
            try {
                check_interrupt();
            } catch (...) {
                state.capture_interrupt();
            }
            lock.lock();
        }
    }
    // A pool done within one check interval made no look while it waited: a
    // run made of many such pools (the photon runs' waves, the emulated
    // device's) would never see Ctrl-C. One look as its workers finish.
    if (!state.cancelled()) {
        try {
            check_interrupt();
        } catch (...) {
            state.capture_interrupt();
        }
    }
    for (std::thread& thread : threads) thread.join();
    // When no worker ran (none was asked for, or none could start).
    state.let_go_of_hold();
    state.rethrow_if_failed();
}

namespace {

// Which passes of each row are done and how many rows of each pass. A worker
// waits here only when the previous pass of its row is still running on
// another worker; the calling thread waits for whole passes (progress). The
// counts are atomics so that a row that need not wait takes no lock; whoever
// waits registers under the mutex first, so no completion goes unnoticed.
class PassRowLedger {
public:
    // Rows done per pass are counted only for a monitor that waits for whole
    // passes: a run of millions of passes would otherwise hold a counter per
    // pass (4 bytes each) that nobody reads.
    PassRowLedger(int passes, int rows, bool count_passes)
        : rows_(rows),
          rows_done_(count_passes ? static_cast<std::size_t>(passes) : 0),
          passes_done_(static_cast<std::size_t>(rows)) {}

    // Returns once pass - 1 of row y is done or the run stopped early.
    void wait_for_previous_pass(int pass, int y) {
        const std::atomic<int>& done = passes_done_[static_cast<std::size_t>(y)];
        if (pass == 0 || done.load() >= pass) return;
        std::unique_lock<std::mutex> lock(mutex_);
        ++row_waiters_;
        changed_.wait(lock, [&] { return released_ || done.load() >= pass; });
        --row_waiters_;
    }

    void complete(int pass, int y) {
        passes_done_[static_cast<std::size_t>(y)].store(pass + 1);
        const bool pass_done =
            !rows_done_.empty() && rows_done_[static_cast<std::size_t>(pass)].fetch_add(1) + 1 == rows_;
        if (row_waiters_.load() > 0 || (pass_done && pass_waiters_.load() > 0)) notify();
    }

    // The run stops before its remaining passes: no wait lasts any longer.
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

    // Makes the interrupt check while it waits; its exception leaves here.
    void wait_for_pass(int pass, RunState& state) {
        const std::atomic<int>& done = rows_done_[static_cast<std::size_t>(pass)];
        std::unique_lock<std::mutex> lock(mutex_);
        ++pass_waiters_;
        try {
            while (!changed_.wait_for(lock, kInterruptCheckInterval, [&] { return released_ || done.load() == rows_; })) {
                lock.unlock();
                try {
                    check_interrupt();
                } catch (...) {
                    state.capture_interrupt();
                    throw;
                }
                lock.lock();
            }
        } catch (...) {
            --pass_waiters_;
            throw;
        }
        --pass_waiters_;
    }

private:
    void notify() {
        // Taking the mutex orders this after a waiter's last look at the counts.
        { std::lock_guard<std::mutex> lock(mutex_); }
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    const int rows_;
    std::vector<std::atomic<int>> rows_done_;    // per pass, with a monitor
    std::vector<std::atomic<int>> passes_done_;  // per row
    std::atomic<int> row_waiters_{0};
    std::atomic<int> pass_waiters_{0};
    bool released_ = false;
};

}  // namespace

void run_pass_rows(int n, int passes, int rows, RunState& state, const std::function<void(int, int, int)>& row,
                   const ProgressCallback& progress, std::chrono::steady_clock::time_point start,
                   const std::function<void(int, const std::function<void()>&)>& thread_scope) {
    if (n < 1) n = 1;
    if (passes < 0) passes = 0;
    if (rows < 0) rows = 0;
    const bool monitored = progress && passes > 0;
    PassRowLedger ledger(passes, rows, monitored);
    const std::int64_t items = static_cast<std::int64_t>(passes) * rows;
    // With fewer than eight rows per thread, shared rows cost more than they
    // save (measured): a thread's own rows t, t + n, ... then cover a narrow
    // part of the image whose scene data stays in its cache, and a row's next
    // pass would often be handed out while its previous one still runs. Each
    // thread then keeps its own rows.
    const bool shared = rows >= 8 * static_cast<std::int64_t>(n);
    std::atomic<std::int64_t> next{0};
    auto share_of = [&](int t) {
        // The next of this thread's own rows, as pass * rows + row.
        std::int64_t own = t < rows ? t : items;
        for (;;) {
            if (state.cancelled()) {
                // Millions of remaining rows would each cost a wait.
                ledger.release();
                return;
            }
            std::int64_t i = own;
            if (shared) {
                i = next.fetch_add(1, std::memory_order_relaxed);
            } else if (own < items) {
                const std::int64_t y = own % rows;
                own += y + n < rows ? n : rows - y + t;  // row y + n, or row t of the next pass
            }
            if (i >= items) return;
            const int pass = static_cast<int>(i / rows);
            const int y = static_cast<int>(i % rows);
            ledger.wait_for_previous_pass(pass, y);
            if (!state.cancelled()) {
                try {
                    row(t, pass, y);
                } catch (...) {
                    state.capture_current_exception();
                }
            }
            ledger.complete(pass, y);
        }
    };
    auto body = [&](int t) {
        if (!thread_scope) {
            share_of(t);
            return;
        }
        bool ran = false;
        try {
            thread_scope(t, [&]() {
                ran = true;
                share_of(t);
            });
        } catch (...) {
            state.capture_current_exception();
        }
        // The monitor must still be released, or it would wait forever.
        if (!ran) share_of(t);
    };
    std::function<void()> monitor;
    if (monitored) {
        monitor = [&]() {
            for (int pass = 0; pass < passes; ++pass) {
                ledger.wait_for_pass(pass, state);
                if (state.cancelled()) return;
                const auto elapsed = std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - start);
                progress(pass + 1, passes, elapsed.count());
            }
        };
    }
    run_pool(n, state, body, monitor);
}

void run_counted_items(int n, std::int64_t count, RunState& state,
                       const std::function<void(int, std::int64_t)>& item) {
    if (n < 1) n = 1;
    std::atomic<std::int64_t> next{0};
    auto body = [&](int t) {
        for (;;) {
            if (state.stopped()) return;
            const std::int64_t index = next.fetch_add(1, std::memory_order_relaxed);
            if (index >= count) return;
            item(t, index);
        }
    };
    run_pool(n, state, body, {});
}

void run_item_blocks(int n, std::int64_t count, std::int64_t block, RunState& state,
                     const std::function<void(std::int64_t, std::int64_t)>& items) {
    if (block < 1) block = 1;
    const std::int64_t blocks = count > 0 ? (count - 1) / block + 1 : 0;
    run_counted_items(static_cast<int>(std::min<std::int64_t>(n, std::max<std::int64_t>(blocks, 1))), blocks, state, [&](int, std::int64_t b) {
        const std::int64_t first = b * block;
        items(first, std::min(count, first + block));
    });
}

}  // namespace vorn::runtime
