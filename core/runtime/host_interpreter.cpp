/*
 * Keeps the host's hooks as process-wide atomic function pointers and calls them through thin
 * wrappers. Setters store with release and wrappers load with acquire, so a thread that sees a
 * hook also sees what was written before it was installed. A null pointer means the hook is
 * absent.
 */
#include "core/runtime/host_interpreter.h"

#include <atomic>
#include <iostream>

#include "core/runtime/announce.h"
#include "core/runtime/interrupt_taking_lock.h"

namespace vorn::runtime {

namespace {

std::atomic<InterruptCheck> interrupt_check{nullptr};
std::atomic<InterruptCheck> interrupt_check_taking_lock{nullptr};
std::atomic<InterruptPeek> interrupt_peek{nullptr};
std::atomic<HostLockRelease> lock_release{nullptr};
std::atomic<HostLockRestore> lock_restore{nullptr};
std::atomic<Announce> announce_hook{nullptr};
std::atomic<HostExiting> exiting_hook{nullptr};

}  // namespace

void set_interrupt_check(InterruptCheck check) noexcept { interrupt_check.store(check, std::memory_order_release); }

void check_interrupt() {
    if (const InterruptCheck check = interrupt_check.load(std::memory_order_acquire)) check();
}

void set_interrupt_check_taking_lock(InterruptCheck check) noexcept {
    interrupt_check_taking_lock.store(check, std::memory_order_release);
}

void check_interrupt_taking_lock() {
    if (const InterruptCheck check = interrupt_check_taking_lock.load(std::memory_order_acquire)) check();
}

void set_interrupt_peek(InterruptPeek peek) noexcept { interrupt_peek.store(peek, std::memory_order_release); }

bool pending_interrupt() {
    // Loaded once into a local, so the pointer tested is the one called even if another thread
    // replaces the hook in between.
    const InterruptPeek peek = interrupt_peek.load(std::memory_order_acquire);
    return peek != nullptr && peek();
}

void set_host_exiting_hook(HostExiting hook) noexcept { exiting_hook.store(hook, std::memory_order_release); }

bool host_exiting() {
    const HostExiting exiting = exiting_hook.load(std::memory_order_acquire);
    return exiting != nullptr && exiting();
}

void set_host_lock_hooks(HostLockRelease release, HostLockRestore restore) noexcept {
    // Restore goes in before release: a thread that sees the new release hook then also sees its
    // restore, and cannot give up the lock without a way to take it back.
    lock_restore.store(restore, std::memory_order_release);
    lock_release.store(release, std::memory_order_release);
}

// The token stays null without a hook or when this thread held no lock, and the destructor then
// restores nothing.
HostLockReleased::HostLockReleased() : token_(nullptr) {
    if (const HostLockRelease release = lock_release.load(std::memory_order_acquire)) token_ = release();
}

HostLockReleased::~HostLockReleased() {
    if (token_ == nullptr) return;
    if (const HostLockRestore restore = lock_restore.load(std::memory_order_acquire)) restore(token_);
}

void set_announce_hook(Announce hook) noexcept { announce_hook.store(hook, std::memory_order_release); }

void announce(const std::string& message) {
    if (const Announce hook = announce_hook.load(std::memory_order_acquire)) return hook(message);
    std::cerr << message << std::endl;
}

}  // namespace vorn::runtime
