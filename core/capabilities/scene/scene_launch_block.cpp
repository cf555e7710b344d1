/*
 * Gathers the settings of a scene and the device addresses of its buffers into one flat launch
 * block. The block is cleared first and then filled group by group, so whatever is not assigned
 * stays zero. Lengths of the scene's own lists come from the host content, while instance tables,
 * bounds and per-primitive state are taken as the device side reports them. Two groups depend on
 * settings: the horizontal extent on repetition, and the observation field on the radiance mode.
 * Nothing is validated or uploaded here; the result is returned by value.
 */
#include "core/capabilities/scene/scene_launch_block.h"

#include <cstring>

namespace vorn::scene {

namespace {

// Narrows a host list length to the 32-bit width of the block's count fields.
std::uint32_t count32(std::size_t n) { return static_cast<std::uint32_t>(n); }

}  // namespace

SceneLaunchBlock assemble_scene_launch_block(const SceneContent& content, const DeviceSceneTables& tables,
                                             const DeviceStateFieldTables& state_fields,
                                             const DevicePrimitiveState& primitives,
                                             const DeviceObservationField& observation) {
    // Left uninitialised on purpose, because the memset must write the whole object, including
    // bytes that no member assignment reaches. Blocks built from equal inputs therefore do not
    // differ by stray stack contents.
    SceneLaunchBlock b;
    std::memset(&b, 0, sizeof b);  // padding and reserved words included

    b.ias_handle = tables.ias_handle;
    // Counts are the host lists' lengths; an absent device buffer keeps address 0.
    b.materials = tables.materials;
    // Address and count have different sources: the address comes from the device tables, the
    // count from the host list. The device copy therefore has to be up to date with the host list
    // when the block is assembled.
    b.material_count = count32(content.materials.materials.size());
    b.spectral_params = tables.spectral_params;
    b.spectral_param_count = count32(content.spectral_params.size());
    b.property_fields = tables.property_fields;
    b.property_field_count = count32(content.closures.property_fields.size());
    b.surface_closures = tables.surface_closures;
    b.surface_closure_count = count32(content.closures.surface_closures.size());
    b.thermal_closures = tables.thermal_closures;
    b.thermal_closure_count = count32(content.closures.thermal_closures.size());
    b.texture_resources = tables.texture_resources;
    b.texture_resource_count = count32(content.textures.records.size());
    b.texture_values = tables.texture_values;
    b.texture_value_count = count32(content.textures.values.size());
    b.texture_wavelengths = tables.texture_wavelengths;
    b.texture_wavelength_count = count32(content.textures.wavelengths.size());
    b.texture_validity = tables.texture_validity;
    b.texture_validity_count = count32(content.textures.validity.size());

    b.state_field_resources = state_fields.resources;
    // Unlike the scene's own tables, these counts arrive with their addresses, because the
    // registry is not part of SceneContent.
    b.state_field_resource_count = state_fields.resource_count;
    b.state_field_values = state_fields.values;
    b.state_field_value_count = state_fields.value_count;
    // All six slots are copied, also when nothing is bound: the default is -1, which the zeroed
    // block would not express.
    for (int slot = 0; slot < 6; ++slot) b.state_field_binding_slots[slot] = state_fields.binding_slots[slot];
    // Defaults to -1 as well, so it has to be copied even when no matrix set was chosen.
    b.fluorescence_matrix_set = primitives.fluorescence_matrix_set;
    // Host bools are written as integer 1 or 0, here and for the thermal, terrain and
    // fluorescence-only flags.
    b.face_resolved_fluorescence = primitives.face_resolved_fluorescence ? 1 : 0;

    b.emitter = tables.emitter;
    // Presence is derived from the address, so the flag and the pointer cannot disagree.
    b.emitter_present = tables.emitter != 0 ? 1u : 0u;
    b.sensor = content.sensor;
    b.sensor_tail = content.sensor_tail;
    b.num_bands = content.num_bands;

    const RepetitionSettings& rep = content.repetition;
    // Start from the build bounds on all three axes; the repetition case below then replaces x and
    // y only, so it has to run after this loop.
    for (int axis = 0; axis < 3; ++axis) {
        b.extent_min[axis] = tables.bounds_min[axis];
        b.extent_max[axis] = tables.bounds_max[axis];
    }
    // Example: with build bounds (-2, -1, 0) to (12, 11, 5) and a 10 x 10 cell, the extent becomes
    // (0, 0, 0) to (10, 10, 5). Geometry overhanging the cell therefore does not widen it. With
    // num_repetitions 0 or less the build bounds stand, although the sizes are still copied
    // further down.
    if (rep.num_repetitions > 0) {
        b.extent_min[0] = 0.0f;
        b.extent_min[1] = 0.0f;
        b.extent_max[0] = rep.scene_x_size;
        b.extent_max[1] = rep.scene_y_size;
    }
    b.sky_spectral_offset = content.sky.sky_offset;
    b.hw_sky_spectral_offset = content.sky.hw_sky_offset;
    for (int axis = 0; axis < 3; ++axis) b.sun_direction[axis] = content.sky.sun_direction[axis];
    b.directional_sky_spectral_offset = content.sky.directional_sky_offset;
    b.num_repetitions = rep.num_repetitions;
    b.scene_x_size = rep.scene_x_size;
    b.scene_y_size = rep.scene_y_size;

    b.mesh_material_ids = tables.mesh_material_ids;
    // Mesh and instance counts describe the last build, not the current host geometry, so they
    // stay matched to the addresses next to them even if the host tables have grown since.
    b.gpu_mesh_count = tables.gpu_mesh_count;
    b.radiance_mode = content.radiance_mode;
    b.thermal_mode = content.thermal_mode ? 1 : 0;
    b.thermal_wavelengths = tables.thermal_wavelengths;
    b.terrain_following = content.terrain_following ? 1 : 0;
    b.measurement_plane_height = content.measurement_plane_height;

    b.n_primitives = primitives.n_primitives;
    b.primitive_temperatures = primitives.primitive_temperatures;
    b.instance_primitive_prefix = primitives.instance_primitive_prefix;
    b.primitive_emissivities = primitives.primitive_emissivities;
    // Array members are copied element by element, and the loop bounds equal the array lengths in
    // the source structs: 4 here, 7 for the fluorescence sources and 6 for the observation
    // buffers.
    for (int i = 0; i < 4; ++i) b.instance_turbid_thermal[i] = primitives.instance_turbid_thermal[i];
    b.primitive_fluorescence = primitives.primitive_fluorescence;
    b.instance_fluorescence = primitives.instance_fluorescence;
    for (int i = 0; i < 7; ++i) b.instance_fluorescence_sources[i] = primitives.instance_fluorescence_sources[i];
    b.spatial_cell_stride = primitives.spatial_cell_stride;
    b.orientation_theta_bins = primitives.orientation_theta_bins;
    b.orientation_phi_bins = primitives.orientation_phi_bins;
    b.fluorescence_band_count = primitives.fluorescence_band_count;
    // Set from its own switch; the observation test at the end looks at radiance_mode instead, so
    // the two settings are independent here.
    b.fluorescence_only = content.sif_only_mode ? 1 : 0;

    b.instance_mesh_ids = tables.instance_mesh_ids;
    b.instance_transforms = tables.instance_transforms;
    b.mesh_triangle_counts = tables.mesh_triangle_counts;
    b.instance_count = tables.instance_count;
    b.max_triangles_per_mesh = tables.max_triangles_per_mesh;
    b.mesh_vertex_buffers = tables.mesh_vertex_buffers;
    b.mesh_texcoord_buffers = tables.mesh_texcoord_buffers;
    b.mesh_index_buffers = tables.mesh_index_buffers;
    b.optical_turbid_media = tables.optical_turbid_media;
    b.optical_turbid_medium_count = count32(content.media.media.size());
    b.material_medium_map = tables.material_medium_map;

    // Only thermal and fluorescence radiance observe the passive field.
    if (content.radiance_mode == kRadianceThermal || content.radiance_mode == kRadianceFluorescenceOnly) {
        // The counts below travel with these addresses: in other modes both stay zero from the
        // memset, so no count is left without its buffer.
        for (int i = 0; i < 6; ++i) b.observation[i] = observation.buffers[i];
        b.observation_cell_count = observation.cell_count;
        b.observation_owner_count = observation.owner_count;
        b.observation_band_count = observation.band_count;
        b.observation_instance_map_length = observation.instance_map_length;
    }
    // The block holds plain addresses and owns nothing, so the device buffers must outlive any
    // launch that uses it.
    return b;
}

}  // namespace vorn::scene
