// The launch parameter block every OptiX launch passes to the device programs
// as "params", and the scene part inside it. Device programs are compiled
// apart from the module, so these records are byte-exact interfaces
// (little-endian, offsets in bytes): every offset is pinned below. An
// "address" is a 64-bit device address, 0 when the buffer is absent. Plain
// records only, so that device programs can include this header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/capabilities/scene/sensor_emitter.h"

namespace vorn::scene {

// 848 bytes; every byte not named is 0.
struct SceneLaunchBlock {
    std::uint64_t ias_handle;
    std::uint64_t materials;  // SceneMaterial, 96 bytes each
    std::uint32_t material_count;
    std::uint8_t pad0[4];
    std::uint64_t spectral_params;  // float32
    std::uint32_t spectral_param_count;
    std::uint8_t pad1[4];
    std::uint64_t property_fields;  // 28 bytes each
    std::uint32_t property_field_count;
    std::uint8_t pad2[4];
    std::uint64_t surface_closures;  // 60 bytes each
    std::uint32_t surface_closure_count;
    std::uint8_t pad3[4];
    std::uint64_t thermal_closures;  // 20 bytes each
    std::uint32_t thermal_closure_count;
    std::uint8_t pad4[4];
    std::uint64_t texture_resources;  // 76 bytes each
    std::uint32_t texture_resource_count;
    std::uint8_t pad5[4];
    std::uint64_t texture_values;
    std::uint32_t texture_value_count;
    std::uint8_t pad6[4];
    std::uint64_t texture_wavelengths;
    std::uint32_t texture_wavelength_count;
    std::uint8_t pad7[4];
    std::uint64_t texture_validity;
    std::uint32_t texture_validity_count;
    std::uint8_t pad8[4];
    std::uint64_t state_field_resources;  // 28 bytes each
    std::uint32_t state_field_resource_count;
    std::uint8_t pad9[4];
    std::uint64_t state_field_values;
    std::uint32_t state_field_value_count;
    std::int32_t state_field_binding_slots[6];  // -1 = none
    std::int32_t fluorescence_matrix_set;       // -1 = none
    std::uint8_t face_resolved_fluorescence;
    std::uint8_t pad10[7];
    std::uint64_t emitter;  // EmitterBlock
    std::uint32_t emitter_present;
    SensorBlock sensor;
    SensorTail sensor_tail;
    std::uint8_t pad11[4];
    std::int32_t num_bands;
    std::uint8_t pad12[28];
    float extent_min[3];
    float extent_max[3];
    std::int32_t sky_spectral_offset;
    std::int32_t hw_sky_spectral_offset;
    float sun_direction[3];
    std::int32_t directional_sky_spectral_offset;
    std::int32_t num_repetitions;
    float scene_x_size;
    float scene_y_size;
    std::uint8_t pad13[4];
    std::uint64_t mesh_material_ids;  // int32 per mesh
    std::uint32_t gpu_mesh_count;
    std::uint8_t radiance_mode;  // RadianceMode
    std::uint8_t thermal_mode;
    std::uint8_t pad14[2];
    std::uint64_t thermal_wavelengths;
    std::uint8_t terrain_following;
    std::uint8_t pad15[3];
    float measurement_plane_height;
    std::uint64_t primitive_buffers[6];  // reserved; never filled
    std::uint32_t n_primitives;
    std::uint8_t pad16[4];
    std::uint64_t primitive_temperatures;
    std::uint64_t instance_primitive_prefix;  // int32, instances + 1
    std::uint64_t primitive_emissivities;
    // Instance Turbid thermal state: sunlit and shaded temperature, sunlit
    // fraction, emissivity.
    std::uint64_t instance_turbid_thermal[4];
    std::uint64_t primitive_fluorescence;
    std::uint64_t instance_fluorescence;
    // Instance fluorescence source fields: spatial, orientation, joint,
    // direct-joint spectra, bounds minimum, bounds maximum, grid dimensions.
    std::uint64_t instance_fluorescence_sources[7];
    std::int32_t spatial_cell_stride;
    std::int32_t orientation_theta_bins;
    std::int32_t orientation_phi_bins;
    std::int32_t fluorescence_band_count;
    std::uint8_t fluorescence_only;
    std::uint8_t pad17[7];
    std::uint64_t instance_mesh_ids;    // int32 per instance
    std::uint64_t instance_transforms;  // 12 float32 per instance
    std::uint64_t mesh_triangle_counts; // int32 per mesh
    std::int32_t instance_count;
    std::int32_t max_triangles_per_mesh;
    std::uint64_t mesh_vertex_buffers;  // uint64 address per mesh
    std::uint64_t mesh_texcoord_buffers;
    std::uint64_t mesh_index_buffers;
    std::uint64_t optical_turbid_media;  // OpticalTurbidMedium, 404 bytes each
    std::uint32_t optical_turbid_medium_count;
    std::uint8_t pad18[4];
    std::uint64_t material_medium_map;  // int32 per material, -1 = none
    // Passive observation field: cells, bounds, bins, front-face sources,
    // back-face sources, instance map; all 0 in reflective radiance mode.
    std::uint64_t observation[6];
    std::int32_t observation_cell_count;
    std::int32_t observation_owner_count;
    std::int32_t observation_band_count;
    std::int32_t observation_instance_map_length;
};

static_assert(sizeof(SceneLaunchBlock) == 848, "scene launch block is 848 bytes");
static_assert(offsetof(SceneLaunchBlock, materials) == 8 && offsetof(SceneLaunchBlock, material_count) == 16);
static_assert(offsetof(SceneLaunchBlock, spectral_params) == 24 && offsetof(SceneLaunchBlock, spectral_param_count) == 32);
static_assert(offsetof(SceneLaunchBlock, property_fields) == 40 && offsetof(SceneLaunchBlock, property_field_count) == 48);
static_assert(offsetof(SceneLaunchBlock, surface_closures) == 56 && offsetof(SceneLaunchBlock, surface_closure_count) == 64);
static_assert(offsetof(SceneLaunchBlock, thermal_closures) == 72 && offsetof(SceneLaunchBlock, thermal_closure_count) == 80);
static_assert(offsetof(SceneLaunchBlock, texture_resources) == 88 && offsetof(SceneLaunchBlock, texture_resource_count) == 96);
static_assert(offsetof(SceneLaunchBlock, texture_values) == 104 && offsetof(SceneLaunchBlock, texture_value_count) == 112);
static_assert(offsetof(SceneLaunchBlock, texture_wavelengths) == 120 &&
              offsetof(SceneLaunchBlock, texture_wavelength_count) == 128);
static_assert(offsetof(SceneLaunchBlock, texture_validity) == 136 && offsetof(SceneLaunchBlock, texture_validity_count) == 144);
static_assert(offsetof(SceneLaunchBlock, state_field_resources) == 152 &&
              offsetof(SceneLaunchBlock, state_field_resource_count) == 160);
static_assert(offsetof(SceneLaunchBlock, state_field_values) == 168 && offsetof(SceneLaunchBlock, state_field_value_count) == 176);
static_assert(offsetof(SceneLaunchBlock, state_field_binding_slots) == 180);
static_assert(offsetof(SceneLaunchBlock, fluorescence_matrix_set) == 204 &&
              offsetof(SceneLaunchBlock, face_resolved_fluorescence) == 208);
static_assert(offsetof(SceneLaunchBlock, emitter) == 216 && offsetof(SceneLaunchBlock, emitter_present) == 224);
static_assert(offsetof(SceneLaunchBlock, sensor) == 228 && offsetof(SceneLaunchBlock, sensor_tail) == 356);
static_assert(offsetof(SceneLaunchBlock, num_bands) == 368);
static_assert(offsetof(SceneLaunchBlock, extent_min) == 400 && offsetof(SceneLaunchBlock, extent_max) == 412);
static_assert(offsetof(SceneLaunchBlock, sky_spectral_offset) == 424 && offsetof(SceneLaunchBlock, hw_sky_spectral_offset) == 428);
static_assert(offsetof(SceneLaunchBlock, sun_direction) == 432 &&
              offsetof(SceneLaunchBlock, directional_sky_spectral_offset) == 444);
static_assert(offsetof(SceneLaunchBlock, num_repetitions) == 448 && offsetof(SceneLaunchBlock, scene_x_size) == 452 &&
              offsetof(SceneLaunchBlock, scene_y_size) == 456);
static_assert(offsetof(SceneLaunchBlock, mesh_material_ids) == 464 && offsetof(SceneLaunchBlock, gpu_mesh_count) == 472);
static_assert(offsetof(SceneLaunchBlock, radiance_mode) == 476 && offsetof(SceneLaunchBlock, thermal_mode) == 477);
static_assert(offsetof(SceneLaunchBlock, thermal_wavelengths) == 480 && offsetof(SceneLaunchBlock, terrain_following) == 488);
static_assert(offsetof(SceneLaunchBlock, measurement_plane_height) == 492 &&
              offsetof(SceneLaunchBlock, primitive_buffers) == 496);
static_assert(offsetof(SceneLaunchBlock, n_primitives) == 544 && offsetof(SceneLaunchBlock, primitive_temperatures) == 552);
static_assert(offsetof(SceneLaunchBlock, instance_primitive_prefix) == 560 &&
              offsetof(SceneLaunchBlock, primitive_emissivities) == 568);
static_assert(offsetof(SceneLaunchBlock, instance_turbid_thermal) == 576 &&
              offsetof(SceneLaunchBlock, primitive_fluorescence) == 608);
static_assert(offsetof(SceneLaunchBlock, instance_fluorescence) == 616 &&
              offsetof(SceneLaunchBlock, instance_fluorescence_sources) == 624);
static_assert(offsetof(SceneLaunchBlock, spatial_cell_stride) == 680 &&
              offsetof(SceneLaunchBlock, orientation_theta_bins) == 684 &&
              offsetof(SceneLaunchBlock, orientation_phi_bins) == 688);
static_assert(offsetof(SceneLaunchBlock, fluorescence_band_count) == 692 && offsetof(SceneLaunchBlock, fluorescence_only) == 696);
static_assert(offsetof(SceneLaunchBlock, instance_mesh_ids) == 704 && offsetof(SceneLaunchBlock, instance_transforms) == 712 &&
              offsetof(SceneLaunchBlock, mesh_triangle_counts) == 720);
static_assert(offsetof(SceneLaunchBlock, instance_count) == 728 && offsetof(SceneLaunchBlock, max_triangles_per_mesh) == 732);
static_assert(offsetof(SceneLaunchBlock, mesh_vertex_buffers) == 736 && offsetof(SceneLaunchBlock, mesh_texcoord_buffers) == 744 &&
              offsetof(SceneLaunchBlock, mesh_index_buffers) == 752);
static_assert(offsetof(SceneLaunchBlock, optical_turbid_media) == 760 &&
              offsetof(SceneLaunchBlock, optical_turbid_medium_count) == 768);
static_assert(offsetof(SceneLaunchBlock, material_medium_map) == 776 && offsetof(SceneLaunchBlock, observation) == 784);
static_assert(offsetof(SceneLaunchBlock, observation_cell_count) == 832 &&
              offsetof(SceneLaunchBlock, observation_owner_count) == 836 &&
              offsetof(SceneLaunchBlock, observation_band_count) == 840 &&
              offsetof(SceneLaunchBlock, observation_instance_map_length) == 844);

// 1824 bytes. The header and the tail belong to each run, which lays out its
// own fields there; bytes a run does not set are 0.
struct LaunchParams {
    std::uint8_t run_header[80];  // launch width and height at 64 and 68 (int32) where a run uses them
    SceneLaunchBlock scene;
    std::uint8_t run_fields[896];
};
static_assert(sizeof(LaunchParams) == 1824, "launch parameters are 1824 bytes");
static_assert(offsetof(LaunchParams, scene) == 80 && offsetof(LaunchParams, run_fields) == 928);

}  // namespace vorn::scene
