// The objects behind the emulated OptiX handles, shared by the function
// table, the acceleration structures and the launch.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "backends/optix/platform/optix_api.h"

namespace vorn::optix::platform {

struct OptixDeviceContextObject {
    OptixLogCallback log_callback = nullptr;
    void* log_callback_data = nullptr;
    int log_level = 0;
    bool cache_enabled = false;
    std::string cache_location;
    std::size_t low_water_mark = 0;
    std::size_t high_water_mark = 0;
    std::set<std::string> cached_inputs;  // inputs compiled while the cache was on
};

struct OptixModuleObject {
    OptixDeviceContext context = nullptr;
    std::string name;
    std::vector<std::string> entries;
    std::string input;
    OptixModuleCompileState state = OptixModuleCompileState::not_started;
    int pending_tasks = 0;
};

struct OptixTaskObject {
    OptixModule module = nullptr;
    bool splits = false;  // the first task hands out the others
};

struct OptixProgramGroupObject {
    OptixDeviceContext context = nullptr;
    OptixProgramGroupKind kind = OptixProgramGroupKind::raygen;
    OptixModule module = nullptr;  // raygen, miss, exception
    std::string entry;
    OptixModule closest_hit_module = nullptr;
    std::string closest_hit_entry;
    OptixModule any_hit_module = nullptr;
    std::string any_hit_entry;
};

struct OptixPipelineObject {
    OptixDeviceContext context = nullptr;
    std::vector<OptixProgramGroup> groups;
    unsigned max_trace_depth = 0;
    unsigned continuation_stack = 0;
    unsigned max_graph_depth = 0;
    std::string launch_params_name;  // the launch parameter variable of the compile options
};

namespace emulated {

// Function-table entries of the acceleration structures (acceleration.cpp)
// and the launch (launch.cpp).
OptixResult accel_compute_memory_usage(OptixDeviceContext context, const OptixAccelBuildOptions* options,
                                       const OptixBuildInput* inputs, unsigned count, OptixAccelBufferSizes* sizes);
OptixResult accel_build(OptixDeviceContext context, void* stream, const OptixAccelBuildOptions* options,
                        const OptixBuildInput* inputs, unsigned count, std::uint64_t temp, std::size_t temp_bytes,
                        std::uint64_t output, std::size_t output_bytes, OptixTraversableHandle* handle,
                        const void* emitted, unsigned emitted_count);
OptixResult launch(OptixPipeline pipeline, void* stream, std::uint64_t params, std::size_t params_bytes,
                   const OptixShaderBindingTable* sbt, unsigned width, unsigned height, unsigned depth);

// Whether a device context handle is live.
bool live_context(OptixDeviceContext context);

}  // namespace emulated
}  // namespace vorn::optix::platform
