// Host assembly of the scene launch block. The host lists of the scene give
// the counts and every setting; whatever exists only on the device (buffer
// addresses, the acceleration-structure handle, the instance tables and the
// bounds of the last build or refit, the per-primitive state, the process StateField
// registry, the observation field) the device scene hands over as plain
// values, so the block can be assembled and checked without a device.
#pragma once

#include <cstdint>

#include "core/capabilities/scene/launch_block.h"
#include "core/capabilities/scene/scene_content.h"

namespace vorn::scene {

// The device copies of the scene's own tables and what its last build made.
struct DeviceSceneTables {
    std::uint64_t ias_handle = 0;
    std::uint64_t materials = 0;
    std::uint64_t spectral_params = 0;
    std::uint64_t property_fields = 0;
    std::uint64_t surface_closures = 0;
    std::uint64_t thermal_closures = 0;
    std::uint64_t texture_resources = 0;
    std::uint64_t texture_values = 0;
    std::uint64_t texture_wavelengths = 0;
    std::uint64_t texture_validity = 0;
    std::uint64_t emitter = 0;  // the emitter is present exactly when this is not 0
    std::uint64_t thermal_wavelengths = 0;
    std::uint64_t optical_turbid_media = 0;
    std::uint64_t material_medium_map = 0;
    // Instance tables of the last build.
    std::uint64_t mesh_material_ids = 0;
    std::uint32_t gpu_mesh_count = 0;
    std::uint64_t instance_mesh_ids = 0;
    std::uint64_t instance_transforms = 0;
    std::uint64_t mesh_triangle_counts = 0;
    std::int32_t instance_count = 0;
    std::int32_t max_triangles_per_mesh = 0;
    std::uint64_t mesh_vertex_buffers = 0;
    std::uint64_t mesh_texcoord_buffers = 0;
    std::uint64_t mesh_index_buffers = 0;
    float bounds_min[3] = {0.0f, 0.0f, 0.0f};
    float bounds_max[3] = {0.0f, 0.0f, 0.0f};
};

// The process StateField registry's device tables; counts are its host list lengths.
struct DeviceStateFieldTables {
    std::uint64_t resources = 0;
    std::uint32_t resource_count = 0;
    std::uint64_t values = 0;
    std::uint32_t value_count = 0;
    std::int32_t binding_slots[6] = {-1, -1, -1, -1, -1, -1};
};

// Per-primitive and per-instance thermal and fluorescence state.
struct DevicePrimitiveState {
    std::uint32_t n_primitives = 0;
    std::uint64_t primitive_temperatures = 0;
    std::uint64_t instance_primitive_prefix = 0;
    std::uint64_t primitive_emissivities = 0;
    std::uint64_t instance_turbid_thermal[4] = {0, 0, 0, 0};
    std::uint64_t primitive_fluorescence = 0;
    std::uint64_t instance_fluorescence = 0;
    std::uint64_t instance_fluorescence_sources[7] = {0, 0, 0, 0, 0, 0, 0};
    std::int32_t spatial_cell_stride = 0;
    std::int32_t orientation_theta_bins = 0;
    std::int32_t orientation_phi_bins = 0;
    std::int32_t fluorescence_band_count = 0;
    std::int32_t fluorescence_matrix_set = -1;
    bool face_resolved_fluorescence = false;
};

// The passive observation field selected for this launch (empty when none).
struct DeviceObservationField {
    std::uint64_t buffers[6] = {0, 0, 0, 0, 0, 0};  // cells, bounds, bins, front, back, instance map
    std::int32_t cell_count = 0;
    std::int32_t owner_count = 0;
    std::int32_t band_count = 0;
    std::int32_t instance_map_length = 0;
};

// Zeroes the block and fills every field. The observation field is used only
// in the thermal and fluorescence radiance modes; a reflective launch leaves
// it 0 whatever is passed. With repetitions the x and y extent is the
// periodic cell [0, x size] x [0, y size]; z always spans the build bounds.
SceneLaunchBlock assemble_scene_launch_block(const SceneContent& content, const DeviceSceneTables& tables,
                                             const DeviceStateFieldTables& state_fields,
                                             const DevicePrimitiveState& primitives,
                                             const DeviceObservationField& observation);

}  // namespace vorn::scene
