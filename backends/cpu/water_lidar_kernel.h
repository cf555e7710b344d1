// The CPU module's homogeneous water-column LiDAR check: the closed-form
// evaluation of core/transport/water_column_lidar.h, which the CUDA module's
// device kernel evaluates too.
#pragma once

#include "core/capabilities/water_lidar_parameters.h"

namespace vorn::embree {

// Never throws on bad parameters: they come back as valid 0 with a status.
WaterLidarDebugResult run_homogeneous_water_lidar_cpu(const WaterLidarParameters& p);

}  // namespace vorn::embree
