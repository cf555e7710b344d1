/*
 * Lets many readers or one change at a scene, with the shared state under one mutex and one
 * condition variable that wakes both kinds of waiter. Each locking call tries without waiting
 * first, and only a failed try gives up the interpreter's lock to wait. A per-thread list of holds
 * sits beside the shared reader count, so a thread's own reads can be recognised.
 */
#include "core/runtime/scene_gate.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/runtime/host_interpreter.h"

namespace vorn::runtime {

namespace {

// The read holds this thread took and still owns, per gate.
thread_local std::vector<std::pair<const SceneGate*, std::int64_t>> owned_reads;

std::int64_t owned_by_this_thread(const SceneGate* gate) {
    for (const auto& [g, count] : owned_reads)
        if (g == gate) return count;
    return 0;
}

void own(const SceneGate* gate, std::int64_t change) {
    for (auto it = owned_reads.begin(); it != owned_reads.end(); ++it) {
        if (it->first != gate) continue;
        it->second += change;
        // Dropping the entry at zero keeps a gate's address from outliving this thread's holds on
        // it.
        if (it->second <= 0) owned_reads.erase(it);
        return;
    }
    if (change > 0) owned_reads.emplace_back(gate, change);
}

}  // namespace

void SceneGate::lock() {
    if (owned_by_this_thread(this) > 0) {
        throw std::logic_error(
            "the scene cannot change while a run or query on this thread still reads it (a change from its "
            "progress callback or a signal handler); change it before or after the call");
    }
    if (try_lock()) return;
    // Declared before the mutex lock, so it is destroyed after it: mutex_ is free again before the
    // interpreter's lock is retaken.
    HostLockReleased unlocked;
    std::unique_lock<std::mutex> lock(mutex_);
    ++changes_waiting_;
    changed_.wait(lock, [&] { return !changing_ && readers_ == 0; });
    // Both updates happen under one hold of mutex_, so no reader slips in between them.
    --changes_waiting_;
    changing_ = true;
}

bool SceneGate::try_lock() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (changing_ || readers_ != 0) return false;
    changing_ = true;
    return true;
}

void SceneGate::unlock() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        changing_ = false;
    }
    changed_.notify_all();
}

void SceneGate::lock_shared() {
    if (try_lock_shared()) return;
    {
        HostLockReleased unlocked;
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return !changing_ && changes_waiting_ == 0; });
        ++readers_;
    }
    own(this, 1);
}

bool SceneGate::try_lock_shared() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A thread that reads already passes a waiting change: the change
        // waits for that thread's first hold anyway.
        const bool reading_here = owned_by_this_thread(this) > 0;
        if (changing_ || (changes_waiting_ != 0 && !reading_here)) return false;
        ++readers_;
    }
    own(this, 1);
    return true;
}

void SceneGate::unlock_shared() {
    disown_shared();
    unlock_disowned_shared();
}

void SceneGate::unlock_disowned_shared() noexcept {
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // With two holds, the first release leaves readers_ at 1 and wakes nobody; the second
        // reaches 0 and wakes a waiting change.
        last = --readers_ == 0;
    }
    if (last) changed_.notify_all();
}

void SceneGate::disown_shared() noexcept { own(this, -1); }

}  // namespace vorn::runtime
