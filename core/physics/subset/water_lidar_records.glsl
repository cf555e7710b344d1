// Parameters and result of the homogeneous water-column LiDAR check: a pulse
// crossing a flat air-water interface, echoed by a water layer and the bottom.
// Both records are copied byte for byte to and from the device kernels and
// hold 32-bit scalars (and arrays of them) only, so that std430 and the C++
// layout agree; core/capabilities/water_lidar_parameters.h checks the offsets.
#ifndef VORN_SUBSET_WATER_LIDAR_RECORDS_GLSL
#define VORN_SUBSET_WATER_LIDAR_RECORDS_GLSL

// Flag bits of WaterLidarParameters::flags.
VORN_CONST uint32_t kWaterLidarFlagEvaluate = 1u;  // always set by the reader
VORN_CONST uint32_t kWaterLidarFlagDeepWaterLeaving = 2u;
VORN_CONST uint32_t kWaterLidarFlagMacroWaveMesh = 4u;
VORN_CONST uint32_t kWaterLidarFlagCoxMunkMicroRoughness = 8u;
VORN_CONST uint32_t kWaterLidarFlagMeshContainsMicroRoughness = 16u;

// Status of an evaluation.
VORN_CONST uint32_t kWaterLidarStatusEvaluated = 0u;     // also: invalid input
VORN_CONST uint32_t kWaterLidarStatusNotRequested = 1u;  // flag bit 0 clear
VORN_CONST uint32_t kWaterLidarStatusDeepWaterLeaving = 2u;
VORN_CONST uint32_t kWaterLidarStatusRoughWaveMesh = 3u;  // wave mesh plus both roughness flags

// 108 bytes, little-endian, no padding.
struct WaterLidarParameters {
    float exterior_refractive_index;
    float interior_refractive_index;
    int32_t exterior_region_id;
    int32_t interior_region_id;
    float absorption;     // per metre, before density scaling
    float scattering;     // per metre, before density scaling
    float density_scale;  // applied to both coefficients
    float majorant;
    int32_t phase_function_id;
    int32_t medium_provenance_id;
    int32_t reserved[2];  // always 0
    float group_refractive_index;
    float phase_asymmetry;  // Henyey-Greenstein g
    int32_t phase_provenance_id;
    uint32_t flags;
    float air_path_m;  // one way, sensor to interface
    float water_depth_m;
    float sample_depth_m;
    float sample_thickness_m;
    float incident_cosine_air;
    float pulse_energy;
    float receiver_geometric_factor;
    float bottom_projected_response;
    float waveform_minimum_range_m;
    float waveform_range_resolution_m;
    int32_t waveform_num_bins;
};

// 48-byte output block, written directly by the device kernels.
struct WaterLidarOutput {
    float interface_reflectance;
    float interface_transmission_product;
    float volume_backscatter;
    float bottom_echo;
    float interface_arrival_time_seconds;
    float volume_arrival_time_seconds;
    float bottom_arrival_time_seconds;
    uint32_t status;
    uint32_t valid;
    int32_t interface_bin;  // -1: outside the waveform
    int32_t volume_bin;
    int32_t bottom_bin;
};

#endif
