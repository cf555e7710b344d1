/*
 * Evaluates the closed-form water-column LiDAR on the host and returns it with a timed execution
 * record.
 */
#include "backends/cpu/water_lidar_kernel.h"

#include <chrono>

#include "core/transport/water_column_lidar.h"

namespace vorn::embree {

WaterLidarDebugResult run_homogeneous_water_lidar_cpu(const WaterLidarParameters& p) {
    // A steady clock cannot run backwards, so the duration is never negative.
    const auto start = std::chrono::steady_clock::now();
    WaterLidarDebugResult r{};
    r.output = transport::water_lidar_output(transport::evaluate_water_column_lidar(p));
    r.execution = ExecutionRecord(BackendIdentity::embree, WorkflowIdentity::lidar_waveform,
                                  "embree.cpp.homogeneous_water_lidar", true);
    // The host function has no pipeline to compile, so all its time counts as dispatch.
    r.execution.pipeline_create_jit_seconds = 0.0;
    r.execution.dispatch_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return r;
}

}  // namespace vorn::embree
