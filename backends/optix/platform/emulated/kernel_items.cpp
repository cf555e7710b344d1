// The emulated device's one-dimensional kernels on the host's worker pool.
// Each item writes only its own outputs (or adds atomically), so the blocks
// may go to any thread in any order.
#include <algorithm>
#include <chrono>
#include <cstdint>

#include "backends/optix/platform/launch.h"
#include "core/physics/early_stop.h"
#include "core/runtime/host_interpreter.h"
#include "core/runtime/worker_pool.h"

namespace vorn::optix::platform {

namespace {

bool pool_stopped(const void* run) { return static_cast<const runtime::RunState*>(run)->stopped(); }

// The calling thread's own stop: it looks for Ctrl-C about every interval
// (the clock read once in 256 asks, so a solver's iterations stay cheap).
struct CallingThreadStop {
    runtime::RunState& run;
    std::chrono::steady_clock::time_point next;
    std::uint32_t asks = 0;

    bool operator()() {
        if (run.stopped()) return true;
        if (++asks % 256 != 0) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now < next) return false;
        next = now + runtime::kInterruptCheckInterval;
        try {
            runtime::check_interrupt();
        } catch (...) {
            run.capture_interrupt();
        }
        return run.stopped();
    }
};

bool calling_thread_stopped(const void* stop) {
    return (*const_cast<CallingThreadStop*>(static_cast<const CallingThreadStop*>(stop)))();
}

}  // namespace

void emulated_run_items(std::size_t n, const EmulatedItems& items) {
    if (n == 0) return;
    runtime::RunState run;
    if (n == 1) {
        // Waking a thread team costs more than one item.
        CallingThreadStop stop{run, std::chrono::steady_clock::now() + runtime::kInterruptCheckInterval};
        const auto ask = [&stop]() { return stop(); };
        {
            const physics::HostStopScope asks(ask);
            items(0, 1, &calling_thread_stopped, &stop);
        }
        run.rethrow_if_failed();
        return;
    }
    const std::int64_t count = static_cast<std::int64_t>(n);
    const int threads = static_cast<int>(std::min<std::int64_t>(count, runtime::resolve_thread_count(0)));
    const std::int64_t block = std::clamp<std::int64_t>(count / (8 * std::int64_t{threads}), 1, 4096);
    const auto stop = [&run]() { return run.stopped(); };
    runtime::run_item_blocks(threads, count, block, run, [&](std::int64_t first, std::int64_t end) {
        const physics::HostStopScope asks(stop);
        items(static_cast<std::size_t>(first), static_cast<std::size_t>(end), &pool_stopped, &run);
    });
}

}  // namespace vorn::optix::platform
