// Module compilation spread over worker threads: how many workers and how
// much room for new tasks each gets, the first failed task's result, and a
// module the disk cache already holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>

#include "backends/optix/device/optix_context.h"
#include "backends/optix/platform/emulation.h"
#include "backends/optix/programs/program_source.h"
#include "tests/native/cuda/simulator_programs.h"

namespace platform = vorn::optix::platform;

namespace {

// What the compile tasks saw, recorded by a wrapper around the table's
// task entry (restored by the fixture).
struct TaskLog {
    // Held while the wrapper records a task, since several workers can enter it at once.
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::set<unsigned> rooms;
    int executed = 0;
    // Counts from 0 in the order tasks enter the wrapper, so -1 matches no task.
    int fail_at = -1;  // the index of the task that reports a failure
};
// The function table holds a plain function pointer that can carry no state, so the wrapper finds
// its log and the real entry through these globals.
TaskLog* g_log = nullptr;
decltype(platform::OptixFunctionTable::task_execute) g_task_execute = nullptr;

platform::OptixResult logged_task_execute(platform::OptixTask task, platform::OptixTask* more, unsigned room,
                                          unsigned* created) {
    int index = 0;
    {
        std::lock_guard<std::mutex> lock(g_log->mutex);
        g_log->threads.insert(std::this_thread::get_id());
        g_log->rooms.insert(room);
        // Taking the index under the lock gives each task its own number. The lock ends before the
        // real task runs, so tasks on different workers can still overlap.
        index = g_log->executed++;
    }
    // The real task runs even when it is the one to fail. Only its result is replaced, so the
    // tasks it hands out through more and created still reach the caller.
    const platform::OptixResult r = g_task_execute(task, more, room, created);
    return index == g_log->fail_at ? platform::kOptixErrorInvalidValue : r;
}

struct CudaModuleCompile : ::testing::Test {
    void SetUp() override { platform::reset_emulated_platform(); }
    void TearDown() override {
        // Must come before the log goes away with the fixture, because the wrapper dereferences
        // g_log.
        unwrap();
        platform::reset_emulated_platform();
    }
    // After the context is made: making one loads the function table afresh.
    void wrap() {
        // Set before the wrapper is installed. Calling wrap() twice without unwrap() would save
        // the wrapper as the real entry and make it call itself.
        g_log = &log;
        g_task_execute = platform::optix_api().task_execute;
        platform::optix_api().task_execute = logged_task_execute;
    }
    void unwrap() {
        if (g_task_execute) platform::optix_api().task_execute = g_task_execute;
        g_task_execute = nullptr;
        g_log = nullptr;
    }
    platform::OptixResult compile(vorn::OptiXContext& context, unsigned hardware_threads) {
        const std::string input =
            vorn::test::read_file(std::filesystem::path(VORN_TEST_PROGRAM_DIR) / "optical_miss.ptx");
        char text[4096] = {};
        std::size_t size = sizeof text;
        platform::OptixModule module = nullptr;
        // The module is destroyed here if one came back, so a later compile of the same input
        // cannot lean on a live module, only on the disk cache.
        const platform::OptixResult r = vorn::optix::compile_module_parallel(
            context.device_context(), platform::OptixModuleCompileOptions{}, vorn::optix::shared_pipeline_compile_options(),
            input, text, &size, &module, hardware_threads);
        if (module) platform::optix_api().module_destroy(module);
        return r;
    }
    TaskLog log;
};

TEST_F(CudaModuleCompile, WorkersFollowTheHardwareThreadsUpToSixteen) {
    vorn::OptiXContext context(0, "");
    wrap();
    const struct {
        // With 0 hardware threads one worker still runs and room is max(2, 1) = 2; with 64 the
        // workers stop at 16, and so does room.
        unsigned hardware, room;  // room = max(2, workers)
    } cases[] = {{0, 2}, {1, 2}, {4, 4}, {64, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hardware);
        log.threads.clear();
        log.rooms.clear();
        log.executed = 0;
        EXPECT_EQ(compile(context, c.hardware), platform::kOptixSuccess);
        EXPECT_EQ(log.rooms, std::set<unsigned>{c.room});
        EXPECT_GT(log.executed, 1) << "the first task hands out more";
        // Only an upper bound, because a worker may find no task left to run.
        EXPECT_LE(log.threads.size(), std::max(1u, std::min(16u, c.hardware)));
        EXPECT_EQ(log.threads.count(std::this_thread::get_id()), 0u) << "tasks run on the workers";
    }
}

TEST_F(CudaModuleCompile, AFailedTaskIsTheResultOnceEveryWorkerJoined) {
    vorn::OptiXContext context(0, "");
    wrap();
    // The second task to enter fails, which needs the first one to have handed out more.
    log.fail_at = 1;
    EXPECT_EQ(compile(context, 4), platform::kOptixErrorInvalidValue);
}

TEST_F(CudaModuleCompile, AModuleTheCacheHoldsIsReadyWithoutTasks) {
    // The process id keeps test processes running side by side out of each other's cache.
    const std::filesystem::path cache =
        std::filesystem::temp_directory_path() / ("vorn_compile_cache_" + std::to_string(::getpid()));
    {
        vorn::OptiXContext context(0, cache.string());
        ASSERT_TRUE(context.cache_enabled());
        wrap();
        EXPECT_EQ(compile(context, 4), platform::kOptixSuccess);
        const int first = log.executed;
        EXPECT_GT(first, 0);
        EXPECT_EQ(compile(context, 4), platform::kOptixSuccess);
        // The counter is not cleared between the two compiles, so an equal value means the second
        // ran no task.
        EXPECT_EQ(log.executed, first);
    }
    // The inner scope has destroyed the context by now, so the directory is removed after its
    // user.
    std::filesystem::remove_all(cache);
}

}  // namespace
