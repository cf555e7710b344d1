// The reader/writer gate of a scene whose readers run without the
// interpreter's lock (closest-hit batches, the workers of a run).
//
// Two rules keep it free of deadlock with the interpreter's lock:
// - nobody waits at the gate holding the interpreter's lock: every wait here
//   lets it go first (HostLockReleased), so the lock order is always gate,
//   then interpreter;
// - a run takes one shared hold on its calling thread before it reads the
//   scene at all, and keeps it to its end or hands it to its workers
//   (hold_for_workers); workers never wait at the gate themselves, so a
//   calling thread that waits for its workers with the interpreter's lock
//   held never waits for the gate through them.
//
// Shared holds are counted, not owned: one taken on the calling thread may be
// let go by the worker that finishes last. A waiting change goes first:
// shared holds asked for while a change waits wait behind it, so a steady
// stream of readers cannot keep a change out for good. A thread that holds
// the gate for reading may take it for reading again at once (a progress
// callback that traces rays), but a change from that thread (from a progress
// callback of a run that still reads the scene on it) would wait for itself:
// it is refused with std::logic_error instead.
//
// The gate meets the standard's SharedMutex requirements, so std::shared_lock
// and std::unique_lock work with it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "core/runtime/worker_pool.h"

namespace vorn::runtime {

class SceneGate {
public:
    SceneGate() = default;
    SceneGate(const SceneGate&) = delete;
    SceneGate& operator=(const SceneGate&) = delete;

    // Exclusive (a change).
    void lock();
    bool try_lock();
    void unlock();

    // Shared (a read), owned by the thread that took it.
    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();
    // A read hold its thread hands on: disowned there, and let go later on
    // any thread.
    void disown_shared() noexcept;
    void unlock_disowned_shared() noexcept;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::int64_t readers_ = 0;
    std::int64_t changes_waiting_ = 0;
    bool changing_ = false;
};

using SharedHold = std::shared_lock<SceneGate>;
using ExclusiveHold = std::unique_lock<SceneGate>;

// Hands a read hold taken on a run's calling thread to the run's workers: the
// last of them lets it go (RunState::hold_for_workers).
inline void hold_for_workers(RunState& state, SharedHold hold) {
    if (SceneGate* gate = hold.release()) {
        gate->disown_shared();
        state.hold_for_workers([gate] { gate->unlock_disowned_shared(); });
    }
}

}  // namespace vorn::runtime
