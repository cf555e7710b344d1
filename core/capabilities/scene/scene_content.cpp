#include "core/capabilities/scene/scene_content.h"

namespace vorn::scene {

void SkySettings::set_sky(std::int32_t offset) {
    sky_offset = offset;
    directional_sky_offset = -1;
    hw_sky_offset = -1;
}

void SkySettings::set_directional_sky(std::int32_t offset) {
    directional_sky_offset = offset;
    hw_sky_offset = -1;
}

void SkySettings::set_hw_sky(std::int32_t offset, float sun_x, float sun_y, float sun_z) {
    hw_sky_offset = offset;
    sun_direction = {sun_x, sun_y, sun_z};
    sky_offset = -1;
    directional_sky_offset = -1;
}

void SceneContent::set_optical_turbid_media(const std::vector<float>& leaf_area_density,
                                            const std::vector<std::int32_t>& leaf_angle_types,
                                            const std::vector<std::int32_t>& orientations,
                                            const std::vector<float>& leaf_characteristic_lengths,
                                            const std::vector<std::int32_t>& material_medium_ids) {
    media.set_optical_turbid_media(leaf_area_density, leaf_angle_types, orientations, leaf_characteristic_lengths,
                                   material_medium_ids, materials.materials.size());
}

void SceneContent::set_emitter(std::int32_t type, const std::array<float, 3>& direction,
                               std::int32_t spectral_offset) {
    emitter = EmitterBlock{};
    emitter.type = type;
    update_emitter_direction(direction);
    emitter.spectral_offset = spectral_offset;
}

void SceneContent::update_emitter_direction(const std::array<float, 3>& direction) {
    for (int k = 0; k < 3; ++k) emitter.direction[k] = direction[k];
}

void SceneContent::set_sensor(const SensorBlock& block, const SensorTail& tail, bool terrain) {
    sensor = block;
    sensor_tail = tail;
    terrain_following = terrain;
}

void SceneContent::compile_materials() {
    compile_material_tables(materials, textures, num_bands, thermal_mode, closures);
    material_property_field_count = closures.property_fields.size();
}

void SceneContent::clear_for_reuse() {
    materials.clear();
    spectral_params.clear();
    closures.clear();
    material_property_field_count = 0;
    textures.clear();
    media.clear();
    field_requirements = FieldProgramRequirements{};
    field_requirements_present = false;
    emitter = EmitterBlock{};
    sky = SkySettings{};
    thermal_mode = false;
    radiance_mode = kRadianceReflective;
    sif_only_mode = false;
    thermal_wavelengths.clear();
    num_bands = 0;
}

}  // namespace vorn::scene
