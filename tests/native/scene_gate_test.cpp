// The scene gate of the host runtime: a run's read hold handed to its workers
// and let go by the last of them, a waiting change ahead of new readers, a
// change refused on a thread that still reads, and waits that let go of the
// host interpreter's lock; and how a run tells Ctrl-C from its own failure.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/runtime/host_interpreter.h"
#include "core/runtime/scene_gate.h"
#include "core/runtime/worker_pool.h"

using namespace vorn::runtime;

namespace {

using namespace std::chrono_literals;

// Waits (a few seconds at most) until `done` says so.
template <class Done>
bool eventually(Done done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(1ms);
    return done();
}

// Whether a change waits at the gate: then a thread that does not read
// already cannot get in.
bool change_waits(SceneGate& gate) {
    bool shut = false;
    std::thread probe([&] {
        shut = !gate.try_lock_shared();
        if (!shut) gate.unlock_shared();
    });
    probe.join();
    return shut;
}

}  // namespace

TEST(SceneGate, ARunsReadHoldIsLetGoByItsLastWorker) {
    // A change asked for from the progress callback, on the calling thread,
    // waits for the workers and then goes through, while the run goes on
    // reporting; were the hold the calling thread's, it would wait for itself.
    SceneGate gate;
    constexpr int kPasses = 4, kRows = 24;
    std::atomic<int> rows_done{0};
    int rows_done_at_change = -1;
    RunState state;
    hold_for_workers(state, SharedHold(gate));
    EXPECT_FALSE(gate.try_lock()) << "the run holds the scene";
    const ProgressCallback progress = [&](std::int64_t done, std::int64_t, float) {
        if (done != 1) return;
        gate.lock();
        rows_done_at_change = rows_done.load();
        gate.unlock();
    };
    run_pass_rows(
        3, kPasses, kRows, state,
        [&](int, int, int) {
            std::this_thread::sleep_for(100us);
            rows_done.fetch_add(1);
        },
        progress, std::chrono::steady_clock::now());
    EXPECT_EQ(rows_done_at_change, kPasses * kRows) << "the change came after every row of the run";
    EXPECT_TRUE(gate.try_lock()) << "nothing holds the scene after the run";
    gate.unlock();
}

TEST(SceneGate, AHoldIsLetGoWhenNoWorkerRuns) {
    SceneGate gate;
    {
        RunState state;
        hold_for_workers(state, SharedHold(gate));
        run_counted_items(1, 0, state, [](int, std::int64_t) {});
        EXPECT_TRUE(gate.try_lock());
        gate.unlock();
    }
    {
        // A run that fails before its pool: the state lets go as it goes.
        RunState state;
        hold_for_workers(state, SharedHold(gate));
    }
    EXPECT_TRUE(gate.try_lock());
    gate.unlock();
}

TEST(SceneGate, AChangeFromAThreadThatReadsIsRefused) {
    SceneGate gate;
    SharedHold read(gate);
    try {
        gate.lock();
        ADD_FAILURE() << "a change while this thread reads would wait for itself";
    } catch (const std::logic_error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot change while a run or query on this thread"), std::string::npos);
    }
    read.unlock();
    ExclusiveHold change(gate);
    EXPECT_TRUE(change.owns_lock());
}

TEST(SceneGate, AWaitingChangeGoesBeforeNewReadersButNotBeforeAThreadThatReads) {
    SceneGate gate;
    SharedHold first(gate);
    std::atomic<bool> changed{false};
    std::thread changer([&] {
        ExclusiveHold change(gate);
        changed = true;
    });
    ASSERT_TRUE(eventually([&] { return change_waits(gate); }));
    // This thread reads already: a second read passes the waiting change
    // (which waits for the first one anyway), or the two would wait for each
    // other.
    SharedHold second(gate);
    EXPECT_TRUE(second.owns_lock());
    // A reader on another thread waits behind the change.
    std::atomic<bool> late_read{false};
    std::thread reader([&] {
        SharedHold late(gate);
        late_read = true;
        EXPECT_TRUE(changed.load()) << "the late reader came after the change";
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(changed.load());
    EXPECT_FALSE(late_read.load());
    second.unlock();
    first.unlock();
    changer.join();
    reader.join();
    EXPECT_TRUE(changed.load() && late_read.load());
}

namespace {

// A host lock per thread, as the interpreter's: held until released by the hook.
thread_local bool host_lock_held = false;
std::atomic<int> releases{0}, restores{0};
std::atomic<bool> waiter_held_host_lock{true};

void* release_host_lock() {
    if (!host_lock_held) return nullptr;
    host_lock_held = false;
    releases.fetch_add(1);
    return &host_lock_held;
}

void restore_host_lock(void* token) {
    *static_cast<bool*>(token) = true;
    restores.fetch_add(1);
}

struct HostLockHooks {
    HostLockHooks() {
        releases = 0;
        restores = 0;
        set_host_lock_hooks(&release_host_lock, &restore_host_lock);
    }
    ~HostLockHooks() { set_host_lock_hooks(nullptr, nullptr); }
};

}  // namespace

TEST(SceneGate, WaitsLetGoOfTheHostLockAndOnlyWaits) {
    HostLockHooks hooks;
    SceneGate gate;
    for (const bool change : {true, false}) {
        SCOPED_TRACE(change);
        releases = 0;
        restores = 0;
        // Uncontended: taken at once, the host lock kept.
        std::thread quick([&] {
            host_lock_held = true;
            if (change) {
                ExclusiveHold hold(gate);
            } else {
                SharedHold hold(gate);
            }
            EXPECT_TRUE(host_lock_held);
        });
        quick.join();
        EXPECT_EQ(releases.load(), 0);
        // Contended: the waiter lets go of the host lock while it waits and
        // has it back once it holds the gate.
        ExclusiveHold blocker(gate);
        std::atomic<bool> holds{false};
        std::thread waiter([&] {
            host_lock_held = true;
            if (change) {
                ExclusiveHold hold(gate);
                holds = true;
            } else {
                SharedHold hold(gate);
                holds = true;
            }
            waiter_held_host_lock = host_lock_held;
        });
        ASSERT_TRUE(eventually([] { return releases.load() == 1; })) << "the waiter let go of the host lock";
        EXPECT_FALSE(holds.load());
        blocker.unlock();
        waiter.join();
        EXPECT_TRUE(holds.load());
        EXPECT_EQ(restores.load(), 1);
        EXPECT_TRUE(waiter_held_host_lock.load()) << "the host lock was back before the gate was held";
    }
}

namespace {

struct Interrupt : std::runtime_error {
    Interrupt() : std::runtime_error("interrupt") {}
};
struct WorkerFailure : std::runtime_error {
    WorkerFailure() : std::runtime_error("worker") {}
};
std::atomic<bool> interrupt_pending{false};
void interrupt_when_pending() {
    if (interrupt_pending.exchange(false)) throw Interrupt();
}

}  // namespace

TEST(RunState, AnInterruptIsToldApartFromTheRunsOwnFailure) {
    set_interrupt_check(&interrupt_when_pending);
    {
        interrupt_pending = true;
        RunState state;
        EXPECT_THROW(run_counted_items(2, 1000000, state,
                                       [&](int, std::int64_t) {
                                           while (!state.cancelled()) std::this_thread::sleep_for(1ms);
                                       }),
                     Interrupt);
        EXPECT_TRUE(state.interrupted());
    }
    {
        // A worker fails at once, with Ctrl-C pending: the failure is what
        // stopped the run.
        interrupt_pending = true;
        RunState state;
        EXPECT_THROW(run_counted_items(2, 2, state,
                                       [&](int, std::int64_t i) {
                                           if (i == 0) throw WorkerFailure();
                                           std::this_thread::sleep_for(250ms);
                                       }),
                     WorkerFailure);
        EXPECT_FALSE(state.interrupted());
    }
    set_interrupt_check(nullptr);
    interrupt_pending = false;
}
