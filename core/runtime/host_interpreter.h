// What the host interpreter (Python, when a module is imported) lends the
// runtime: a look for a pending interrupt such as Ctrl-C, and a way to wait
// without holding the interpreter's lock. The runtime knows nothing of
// Python: a module installs both at import, and without them (native tests,
// benchmarks) there is nothing to look for and no lock to let go.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorn::runtime {

// Throws the pending interrupt (KeyboardInterrupt from Python), if any; cheap
// enough to call between any two pieces of work.
using InterruptCheck = void (*)();

// How often a run looks for an interrupt while its work goes on.
constexpr std::chrono::milliseconds kInterruptCheckInterval{100};

void set_interrupt_check(InterruptCheck check) noexcept;

// Runs the installed check, if any. Runs call it on their calling thread
// about every kInterruptCheckInterval of work: between dispatches, chunks or
// launches, and while they wait for their workers.
void check_interrupt();

// Says whether Ctrl-C is pending without running any handler, so that it is
// safe to ask while a lock is held that a handler might want; the interrupt
// stays pending for the next check_interrupt(). False without the hook.
using InterruptPeek = bool (*)();
void set_interrupt_peek(InterruptPeek peek) noexcept;
bool pending_interrupt();

// A scan of a caller's arrays (the checks before a run, which may hold
// tens of millions of values) looks for an interrupt every this many items.
constexpr std::uint64_t kScanItemsPerCheck = std::uint64_t{1} << 22;

// check_interrupt() when item `i` of a scan ends a piece of kScanItemsPerCheck.
inline void check_interrupt_in_scan(std::uint64_t i) {
    if ((i + 1) % kScanItemsPerCheck == 0) check_interrupt();
}

// The same for a scan of records of tens of values each, with a set insert or
// a copy per record (the checks of every Turbid sample at each use of a state).
constexpr std::uint64_t kScanRecordsPerCheck = kScanItemsPerCheck >> 6;

inline void check_interrupt_in_record_scan(std::uint64_t i) {
    if ((i + 1) % kScanRecordsPerCheck == 0) check_interrupt();
}

// Sets `values` to `count` zeros, kScanItemsPerCheck at a time (and at most
// 16 MiB, for large records) with the interrupt check between: a result of
// hundreds of megabytes spends most of its fill touching fresh pages, which
// must not keep Ctrl-C waiting.
template <class T>
void assign_zeros_checked(std::vector<T>& values, std::size_t count) {
    constexpr std::size_t kPiece =
        std::max<std::size_t>(1, std::min<std::size_t>(kScanItemsPerCheck, (std::size_t{1} << 24) / sizeof(T)));
    values.clear();
    values.reserve(count);
    while (values.size() < count) {
        values.resize(std::min<std::size_t>(count, values.size() + kPiece));
        check_interrupt();
    }
}

// Says whether the host is ending the process (the interpreter is shutting
// down): whatever is still waited for then only delays the exit, which a
// second Ctrl-C ends (the host's own handler is gone by then). False
// without the hook.
using HostExiting = bool (*)();
void set_host_exiting_hook(HostExiting hook) noexcept;
bool host_exiting();

// Lets go of the interpreter's lock when this thread holds it, returning what
// restoring it needs (null when it held none); restore takes the lock back.
using HostLockRelease = void* (*)();
using HostLockRestore = void (*)(void* token);
void set_host_lock_hooks(HostLockRelease release, HostLockRestore restore) noexcept;

// Holds the interpreter's lock released for its lifetime (when this thread
// held it). Whoever waits for a lock that a thread without the interpreter's
// lock may hold waits inside one, so that no two threads ever wait for each
// other's lock.
class HostLockReleased {
public:
    HostLockReleased();
    ~HostLockReleased();
    HostLockReleased(const HostLockReleased&) = delete;
    HostLockReleased& operator=(const HostLockReleased&) = delete;

private:
    void* token_;
};

}  // namespace vorn::runtime
