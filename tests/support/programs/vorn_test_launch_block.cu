// A kernel that reads the launch parameters the host uploaded, field by
// named field of the scene block, and writes what it read into a zeroed
// block of its own: what the device sees of every field comes back to the
// host to compare.
#include <cstring>

#include "backends/optix/programs/device_api.h"
#include "backends/optix/programs/dialect.h"
#include "core/capabilities/scene/launch_block.h"

VORN_PROGRAM_MODULE(vorn_test_launch_block)

struct EchoArgs {
    const vorn::scene::LaunchParams* params;
    vorn::scene::SceneLaunchBlock* echo;
};

namespace {

void echo_block(const vorn::scene::SceneLaunchBlock& in, vorn::scene::SceneLaunchBlock& out) {
#define ECHO(field) out.field = in.field
#define ECHO_ARRAY(field, n) \
    for (int i = 0; i < (n); ++i) out.field[i] = in.field[i]
    ECHO(ias_handle);
    ECHO(materials);
    ECHO(material_count);
    ECHO(spectral_params);
    ECHO(spectral_param_count);
    ECHO(property_fields);
    ECHO(property_field_count);
    ECHO(surface_closures);
    ECHO(surface_closure_count);
    ECHO(thermal_closures);
    ECHO(thermal_closure_count);
    ECHO(texture_resources);
    ECHO(texture_resource_count);
    ECHO(texture_values);
    ECHO(texture_value_count);
    ECHO(texture_wavelengths);
    ECHO(texture_wavelength_count);
    ECHO(texture_validity);
    ECHO(texture_validity_count);
    ECHO(state_field_resources);
    ECHO(state_field_resource_count);
    ECHO(state_field_values);
    ECHO(state_field_value_count);
    ECHO_ARRAY(state_field_binding_slots, 6);
    ECHO(fluorescence_matrix_set);
    ECHO(face_resolved_fluorescence);
    ECHO(emitter);
    ECHO(emitter_present);
    ECHO(sensor.type);
    ECHO(sensor.width);
    ECHO(sensor.height);
    ECHO_ARRAY(sensor.camera_to_world, 16);
    ECHO(sensor.fov);
    ECHO(sensor.ortho_width);
    ECHO(sensor.ortho_height);
    ECHO(sensor_tail.projection_type);
    ECHO(num_bands);
    ECHO_ARRAY(extent_min, 3);
    ECHO_ARRAY(extent_max, 3);
    ECHO(sky_spectral_offset);
    ECHO(hw_sky_spectral_offset);
    ECHO_ARRAY(sun_direction, 3);
    ECHO(directional_sky_spectral_offset);
    ECHO(num_repetitions);
    ECHO(scene_x_size);
    ECHO(scene_y_size);
    ECHO(mesh_material_ids);
    ECHO(gpu_mesh_count);
    ECHO(radiance_mode);
    ECHO(thermal_mode);
    ECHO(thermal_wavelengths);
    ECHO(terrain_following);
    ECHO(measurement_plane_height);
    ECHO_ARRAY(primitive_buffers, 6);
    ECHO(n_primitives);
    ECHO(primitive_temperatures);
    ECHO(instance_primitive_prefix);
    ECHO(primitive_emissivities);
    ECHO_ARRAY(instance_turbid_thermal, 4);
    ECHO(primitive_fluorescence);
    ECHO(instance_fluorescence);
    ECHO_ARRAY(instance_fluorescence_sources, 7);
    ECHO(spatial_cell_stride);
    ECHO(orientation_theta_bins);
    ECHO(orientation_phi_bins);
    ECHO(fluorescence_band_count);
    ECHO(fluorescence_only);
    ECHO(instance_mesh_ids);
    ECHO(instance_transforms);
    ECHO(mesh_triangle_counts);
    ECHO(instance_count);
    ECHO(max_triangles_per_mesh);
    ECHO(mesh_vertex_buffers);
    ECHO(mesh_texcoord_buffers);
    ECHO(mesh_index_buffers);
    ECHO(optical_turbid_media);
    ECHO(optical_turbid_medium_count);
    ECHO(material_medium_map);
    ECHO_ARRAY(observation, 6);
    ECHO(observation_cell_count);
    ECHO(observation_owner_count);
    ECHO(observation_band_count);
    ECHO(observation_instance_map_length);
#undef ECHO_ARRAY
#undef ECHO
}

}  // namespace

VORN_KERNEL(echoSceneBlock, EchoArgs, args) {
    if (VORN_GLOBAL_THREAD_X != 0) return;
    echo_block(args.params->scene, *args.echo);
}

// The same read through a ray-generation program and the launch parameters
// of an OptiX launch; the first 8 run-field bytes give the output block.
VORN_LAUNCH_PARAMS(vorn::scene::LaunchParams, params);

VORN_RAYGEN(echo_scene_block) {
    if (vorn::optix::device::launch_index().x != 0) return;
    vorn::scene::SceneLaunchBlock* out = nullptr;
    std::memcpy(&out, params.run_fields, sizeof out);
    echo_block(params.scene, *out);
}
