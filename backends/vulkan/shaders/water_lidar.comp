#version 460
// The homogeneous water-column LiDAR check (entry homogeneousWaterLidar, one
// invocation): binding 0 is the 108-byte parameter record, binding 1 the
// 48-byte output block. The evaluation is subset/water_column_lidar.glsl, the
// text the CPU and CUDA modules compile.
#extension GL_GOOGLE_include_directive : require

#include "common_subset.glsl"

// One way of light per second: the round trips are timed in double precision.
const double kSpeedOfLightMetresPerSecond = 299792458.0lf;
#include "../../../core/physics/subset/water_optics.glsl"
#include "../../../core/physics/subset/water_lidar_records.glsl"
#include "../../../core/physics/subset/water_column_lidar.glsl"

layout(local_size_x = 1, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer Parameters { WaterLidarParameters parameters; };
layout(std430, set = 0, binding = 1) writeonly buffer Output { WaterLidarOutput result; };

void main() {
    if (gl_GlobalInvocationID.x != 0u) return;
    result = water_lidar_output(evaluate_water_column_lidar(parameters));
}
