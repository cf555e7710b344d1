// Compiling an emulated program module in a test: create it from its
// manifest and run every compile task on the calling thread.
#pragma once

#include <string>
#include <vector>

#include "backends/optix/platform/optix_api.h"

namespace vorn::test {

// Creates the module through the task-based call, then drains its compile tasks from a last-in,
// first-out list; a task that runs can hand back up to four more, which run before older ones. The
// first result other than success stops the work and is returned as it is.
inline optix::platform::OptixResult compile_module_serially(optix::platform::OptixDeviceContext context,
                                                            const std::string& input,
                                                            const optix::platform::OptixPipelineCompileOptions& options,
                                                            optix::platform::OptixModule* module) {
    namespace platform = optix::platform;
    const auto& api = platform::optix_api();
    platform::OptixModuleCompileOptions module_options;
    platform::OptixTask task = nullptr;
    platform::OptixResult r = api.module_create_with_tasks(context, &module_options, &options, input.data(),
                                                           input.size(), nullptr, nullptr, module, &task);
    if (r != platform::kOptixSuccess) return r;
    std::vector<platform::OptixTask> queue;
    // A null first task leaves the list empty, so the loop is skipped and success is returned.
    if (task) queue.push_back(task);
    while (!queue.empty()) {
        platform::OptixTask t = queue.back();
        queue.pop_back();
        platform::OptixTask more[4];
        unsigned created = 0;
        if ((r = api.task_execute(t, more, 4, &created)) != platform::kOptixSuccess) return r;
        // Only the first `created` slots were filled; the array is not initialised.
        queue.insert(queue.end(), more, more + created);
    }
    return platform::kOptixSuccess;
}

}  // namespace vorn::test
