// Closed-form evaluation of a bathymetric LiDAR pulse over flat water: the
// interface echo, the echo of a sampled water layer and the bottom echo, with
// their round-trip times and waveform bins. The reference the device kernels
// are compared with.
#pragma once

#include <cstdint>

#include "core/capabilities/water_lidar_parameters.h"

namespace vorn::embree {

struct InterfaceCrossing {
    float reflectance = 0.0f;
    float transmittance = 0.0f;
    float transmitted_cosine = 0.0f;  // 0 on total internal reflection
    float index_ratio = 1.0f;         // incident side over transmitted side
    std::int32_t region_id = -1;      // region on the far side
    bool total_internal_reflection = false;
    bool valid = false;
};

struct WaterColumnLidarEvaluation {
    float interface_reflectance = 0.0f;
    float interface_transmission_product = 0.0f;
    float volume_backscatter = 0.0f;
    float bottom_echo = 0.0f;
    double interface_time = 0.0;
    double volume_time = 0.0;
    double bottom_time = 0.0;
    std::int32_t interface_bin = -1;
    std::int32_t volume_bin = -1;
    std::int32_t bottom_bin = -1;
    std::uint32_t status = kWaterLidarStatusEvaluated;
    bool valid = false;
};

bool check_water_interface(const WaterLidarParameters& p);
bool check_water_medium(const WaterLidarParameters& p);

// Crossing downwards (entering the water) or upwards with direction cosine mu.
InterfaceCrossing water_interface_crossing(const WaterLidarParameters& p, float mu, bool entering);

// Henyey-Greenstein phase at 180 degrees times the scaled scattering coefficient.
float hg_backscatter_coefficient(const WaterLidarParameters& p, float g);
float two_way_water_attenuation(const WaterLidarParameters& p, float path);

WaterColumnLidarEvaluation evaluate_water_column_lidar(const WaterLidarParameters& p);

// Never throws on bad parameters: they come back as valid 0 with a status.
WaterLidarDebugResult run_homogeneous_water_lidar_cpu(const WaterLidarParameters& p);

}  // namespace vorn::embree
