// Ctrl-C during long native calls: the calling thread looks for pending
// signals between pieces of work, so that KeyboardInterrupt arrives within
// about a tenth of a second instead of when the call returns.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace vorn::binding {

// Runs the Python handlers of pending signals when the calling thread holds
// the interpreter lock (it never waits for it); a handler's exception, such
// as KeyboardInterrupt, leaves as pybind11::error_already_set.
void check_python_signals();

// Whether SIGINT is pending (the calling thread holding the interpreter
// lock), without running its handler: it stays pending.
bool python_interrupt_pending();

// Lends the host runtime (core/runtime) what it needs of the interpreter: the
// check above, which every run makes about every tenth of a second, and the
// release of the interpreter lock while a thread waits at a scene's gate.
// Each module calls it at import.
void install_runtime_hooks();

// Calls work(first, count) over [0, n) in consecutive pieces, with the
// interpreter lock held, checking for signals before every piece but the
// first. Pieces start at 4096 items and are doubled or halved (within [256,
// 2^20]) to take 25 to 100 ms each, so that a check comes about every tenth
// of a second however costly an item is. There is always one piece (an empty
// one when n is 0), so that the work's own checks run.
template <class Work>
void for_each_chunk(std::size_t n, Work&& work) {
    using Clock = std::chrono::steady_clock;
    constexpr std::size_t kSmallest = 256, kLargest = std::size_t{1} << 20;
    std::size_t chunk = 4096;
    std::size_t first = 0;
    do {
        if (first > 0) check_python_signals();
        const std::size_t count = std::min(chunk, n - first);
        const Clock::time_point start = Clock::now();
        work(first, count);
        first += count;
        const auto took = Clock::now() - start;
        if (took < std::chrono::milliseconds(25)) chunk = std::min(chunk * 2, kLargest);
        if (took > std::chrono::milliseconds(100)) chunk = std::max(chunk / 2, kSmallest);
    } while (first < n);
}

}  // namespace vorn::binding
