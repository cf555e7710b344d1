// The CUDA module's homogeneous water-column LiDAR check: the device kernel
// homogeneousWaterLidar, loaded through the driver from an artifact file the
// caller names, evaluates one parameter record with a single thread. Nothing
// survives a call: it loads and unloads its own module and allocations.
#pragma once

#include <string>

#include "core/capabilities/water_lidar_parameters.h"

namespace vorn {
class OptiXContext;
}

namespace vorn::optix {

// The whole content of the file at `path`, read in binary mode; throws the
// "artifact is missing" error when it cannot be opened.
std::string read_bathymetric_lidar_artifact(const std::string& path);

// Throws "OptiX bathymetric LiDAR: <label> failed (<name>: <text>). No
// fallback was performed." for a failed driver call.
void check_bathymetric_lidar_step(int result, const char* label);

// The output block as the kernel wrote it, with the execution record of the
// check (both timings measured on a steady clock).
WaterLidarDebugResult run_bathymetric_lidar(OptiXContext& context, const std::string& artifact_path,
                                            const WaterLidarParameters& parameters);

}  // namespace vorn::optix
