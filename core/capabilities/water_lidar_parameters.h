// Parameters and result of the homogeneous water-column LiDAR check: a pulse
// crossing a flat air-water interface, echoed by a water layer and the bottom.
// Both records are copied byte for byte to and from the device kernels, so
// their layouts are fixed here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/capabilities/execution_record.h"

namespace vorn {

// Flag bits of WaterLidarParameters::flags.
inline constexpr std::uint32_t kWaterLidarFlagEvaluate = 1u;  // always set by the reader
inline constexpr std::uint32_t kWaterLidarFlagDeepWaterLeaving = 2u;
inline constexpr std::uint32_t kWaterLidarFlagMacroWaveMesh = 4u;
inline constexpr std::uint32_t kWaterLidarFlagCoxMunkMicroRoughness = 8u;
inline constexpr std::uint32_t kWaterLidarFlagMeshContainsMicroRoughness = 16u;

// 108 bytes, little-endian, no padding.
struct WaterLidarParameters {
    float exterior_refractive_index;
    float interior_refractive_index;
    std::int32_t exterior_region_id;
    std::int32_t interior_region_id;
    float absorption;     // per metre, before density scaling
    float scattering;     // per metre, before density scaling
    float density_scale;  // applied to both coefficients
    float majorant;
    std::int32_t phase_function_id;
    std::int32_t medium_provenance_id;
    std::int32_t reserved[2];  // always 0
    float group_refractive_index;
    float phase_asymmetry;  // Henyey-Greenstein g
    std::int32_t phase_provenance_id;
    std::uint32_t flags;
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
    std::int32_t waveform_num_bins;
};

static_assert(std::is_standard_layout_v<WaterLidarParameters> && std::is_trivially_copyable_v<WaterLidarParameters>);
static_assert(sizeof(WaterLidarParameters) == 108);
static_assert(offsetof(WaterLidarParameters, exterior_refractive_index) == 0);
static_assert(offsetof(WaterLidarParameters, interior_refractive_index) == 4);
static_assert(offsetof(WaterLidarParameters, exterior_region_id) == 8);
static_assert(offsetof(WaterLidarParameters, interior_region_id) == 12);
static_assert(offsetof(WaterLidarParameters, absorption) == 16);
static_assert(offsetof(WaterLidarParameters, scattering) == 20);
static_assert(offsetof(WaterLidarParameters, density_scale) == 24);
static_assert(offsetof(WaterLidarParameters, majorant) == 28);
static_assert(offsetof(WaterLidarParameters, phase_function_id) == 32);
static_assert(offsetof(WaterLidarParameters, medium_provenance_id) == 36);
static_assert(offsetof(WaterLidarParameters, reserved) == 40);
static_assert(offsetof(WaterLidarParameters, group_refractive_index) == 48);
static_assert(offsetof(WaterLidarParameters, phase_asymmetry) == 52);
static_assert(offsetof(WaterLidarParameters, phase_provenance_id) == 56);
static_assert(offsetof(WaterLidarParameters, flags) == 60);
static_assert(offsetof(WaterLidarParameters, air_path_m) == 64);
static_assert(offsetof(WaterLidarParameters, water_depth_m) == 68);
static_assert(offsetof(WaterLidarParameters, sample_depth_m) == 72);
static_assert(offsetof(WaterLidarParameters, sample_thickness_m) == 76);
static_assert(offsetof(WaterLidarParameters, incident_cosine_air) == 80);
static_assert(offsetof(WaterLidarParameters, pulse_energy) == 84);
static_assert(offsetof(WaterLidarParameters, receiver_geometric_factor) == 88);
static_assert(offsetof(WaterLidarParameters, bottom_projected_response) == 92);
static_assert(offsetof(WaterLidarParameters, waveform_minimum_range_m) == 96);
static_assert(offsetof(WaterLidarParameters, waveform_range_resolution_m) == 100);
static_assert(offsetof(WaterLidarParameters, waveform_num_bins) == 104);
#if defined(__BYTE_ORDER__)
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the water LiDAR records are little-endian");
#endif

// Status of an evaluation.
inline constexpr std::uint32_t kWaterLidarStatusEvaluated = 0;  // also: invalid input
inline constexpr std::uint32_t kWaterLidarStatusNotRequested = 1;  // flag bit 0 clear
inline constexpr std::uint32_t kWaterLidarStatusDeepWaterLeaving = 2;
inline constexpr std::uint32_t kWaterLidarStatusRoughWaveMesh = 3;  // wave mesh plus both roughness flags

// 48-byte output block, written directly by the device kernels.
struct WaterLidarOutput {
    float interface_reflectance;
    float interface_transmission_product;
    float volume_backscatter;
    float bottom_echo;
    float interface_arrival_time_seconds;
    float volume_arrival_time_seconds;
    float bottom_arrival_time_seconds;
    std::uint32_t status;
    std::uint32_t valid;
    std::int32_t interface_bin;  // -1: outside the waveform
    std::int32_t volume_bin;
    std::int32_t bottom_bin;
};

static_assert(std::is_standard_layout_v<WaterLidarOutput> && std::is_trivially_copyable_v<WaterLidarOutput>);
static_assert(sizeof(WaterLidarOutput) == 48);
static_assert(offsetof(WaterLidarOutput, interface_reflectance) == 0);
static_assert(offsetof(WaterLidarOutput, interface_transmission_product) == 4);
static_assert(offsetof(WaterLidarOutput, volume_backscatter) == 8);
static_assert(offsetof(WaterLidarOutput, bottom_echo) == 12);
static_assert(offsetof(WaterLidarOutput, interface_arrival_time_seconds) == 16);
static_assert(offsetof(WaterLidarOutput, volume_arrival_time_seconds) == 20);
static_assert(offsetof(WaterLidarOutput, bottom_arrival_time_seconds) == 24);
static_assert(offsetof(WaterLidarOutput, status) == 28);
static_assert(offsetof(WaterLidarOutput, valid) == 32);
static_assert(offsetof(WaterLidarOutput, interface_bin) == 36);
static_assert(offsetof(WaterLidarOutput, volume_bin) == 40);
static_assert(offsetof(WaterLidarOutput, bottom_bin) == 44);

struct WaterLidarDebugResult {
    WaterLidarOutput output;
    ExecutionRecord execution;
};

}  // namespace vorn
