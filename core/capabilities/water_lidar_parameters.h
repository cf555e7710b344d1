// Parameters and result of the homogeneous water-column LiDAR check: a pulse
// crossing a flat air-water interface, echoed by a water layer and the bottom.
// Both records are copied byte for byte to and from the device kernels, so
// their layouts are checked here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/capabilities/execution_record.h"
#include "core/physics/subset.h"

namespace vorn {

// Shared with the Vulkan shader.
#include "core/physics/subset/water_lidar_records.glsl"

// Trivial copyability is what makes a byte copy of the record valid, and standard layout is what
// makes the offsetof checks below well defined.
static_assert(std::is_standard_layout_v<WaterLidarParameters> && std::is_trivially_copyable_v<WaterLidarParameters>);
// The size is 27 slots of four bytes. As a size is a multiple of the alignment, 108 also rules out
// any member aligned to 8 or 16 bytes.
static_assert(sizeof(WaterLidarParameters) == 108);
// Each field is pinned by itself because the size alone would not notice two fields of equal width
// changing places. A field inserted in the middle moves all later ones, so their offsets and the
// size must be updated together.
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
// This entry spans eight bytes, 40 to 47, and keeps the next field at 48.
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
// The last field ends at 104 + 4 = 108, the full size, so no padding follows it.
static_assert(offsetof(WaterLidarParameters, waveform_num_bins) == 104);
#if defined(__BYTE_ORDER__)
// Matching offsets say nothing about the order of bytes within a field, so this is tested
// separately. A compiler that does not define the macro skips the test.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the water LiDAR records are little-endian");
#endif

// The result record needs the same guarantees for the copy back from the device.
static_assert(std::is_standard_layout_v<WaterLidarOutput> && std::is_trivially_copyable_v<WaterLidarOutput>);
// Twelve slots of four bytes: the last field starts at 44 and ends at 48, again with no padding at
// the end.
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

// Pairs the result with the record of its execution. Only the output member has its layout checked
// here, so the pair as a whole should not be treated as a device record.
struct WaterLidarDebugResult {
    WaterLidarOutput output;
    ExecutionRecord execution;
};

}  // namespace vorn
