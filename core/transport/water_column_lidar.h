// The homogeneous water-column LiDAR check for the CPU module's kernel and the
// device kernel loaded by the CUDA module; the Vulkan shader runs the same
// text, so all three give the same output block.
#pragma once

#include "core/capabilities/water_lidar_parameters.h"
#include "core/physics/water_optics.h"

namespace vorn::physics {

// Shared with the Vulkan shader.
#include "core/physics/subset/water_column_lidar.glsl"

}  // namespace vorn::physics

namespace vorn::transport {

using physics::evaluate_water_column_lidar;
using physics::water_lidar_output;
using physics::WaterColumnLidarEvaluation;

}  // namespace vorn::transport
