/*
 * Stores the host-side state of a scene and checks that its parts fit together. A setter that
 * checks its input does so before its first write, so a refused value leaves the scene as it was.
 * Relations between parts, such as wavelengths to bands or spectra to the parameter table, are
 * left to the free check functions, which change nothing and let the parts be set in separate
 * calls. Media are validated against the materials present at that moment, and compiling reads the
 * current band count and thermal mode, so those come first.
 */
#include "core/capabilities/scene/scene_content.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/capabilities/input_checks.h"

namespace vorn::scene {

namespace {

// Passes the value as a buffer of one, so single values and arrays are refused in the same way.
void check_finite(float value, const char* name) { check_finite_buffer(&value, 1, name); }

}  // namespace

void SkySettings::set_sky(std::int32_t offset) {
    sky_offset = offset;
    directional_sky_offset = -1;
    hw_sky_offset = -1;
}

// The plain offset is left alone, so a plain and a directional sky can be set together if the
// plain one is set first; set_sky would clear the directional one.
void SkySettings::set_directional_sky(std::int32_t offset) {
    directional_sky_offset = offset;
    hw_sky_offset = -1;
}

void SkySettings::set_hw_sky(std::int32_t offset, float sun_x, float sun_y, float sun_z) {
    const float sun[3] = {sun_x, sun_y, sun_z};
    // Checked before any offset changes, so a bad sun direction leaves the earlier sky in force.
    check_finite_buffer(sun, 3, "sun direction");
    hw_sky_offset = offset;
    sun_direction = {sun_x, sun_y, sun_z};
    sky_offset = -1;
    directional_sky_offset = -1;
}

// The map needs exactly one entry per material already added: three materials, three entries. A
// material added later has no medium until this is called again with a longer map.
void SceneContent::set_optical_turbid_media(const std::vector<float>& leaf_area_density,
                                            const std::vector<std::int32_t>& leaf_angle_types,
                                            const std::vector<std::int32_t>& orientations,
                                            const std::vector<float>& leaf_characteristic_lengths,
                                            const std::vector<std::int32_t>& material_medium_ids) {
    media.set_optical_turbid_media(leaf_area_density, leaf_angle_types, orientations, leaf_characteristic_lengths,
                                   material_medium_ids, materials.materials.size());
}

void SceneContent::set_spectral_params(std::vector<float> values) {
    check_finite_buffer(values.data(), values.size(), "spectral parameters");
    spectral_params = std::move(values);
}

// Overwrites in place and never grows the table: with 100 values stored, offset 90 leaves room for
// at most 10.
void SceneContent::update_spectral_params(std::size_t offset, const float* values, std::size_t count) {
    check_finite_buffer(values, count, "spectral parameters");
    std::copy(values, values + count, spectral_params.begin() + static_cast<std::ptrdiff_t>(offset));
}

void SceneContent::set_emitter(std::int32_t type, const std::array<float, 3>& direction,
                               std::int32_t spectral_offset) {
    // update_emitter_direction makes the same check, but only after the block has been cleared.
    // Checking here as well keeps the old emitter intact when the direction is refused.
    check_finite_buffer(direction.data(), 3, "emitter direction");
    emitter = EmitterBlock{};
    emitter.type = type;
    update_emitter_direction(direction);
    emitter.spectral_offset = spectral_offset;
}

void SceneContent::update_emitter_direction(const std::array<float, 3>& direction) {
    check_finite_buffer(direction.data(), 3, "emitter direction");
    for (int k = 0; k < 3; ++k) emitter.direction[k] = direction[k];
}

void SceneContent::set_sensor(const SensorBlock& block, const SensorTail& tail, bool terrain) {
    // Any other type makes no camera ray: an image of zeros, with no error.
    switch (block.type) {
        case kSensorOrthographic:
        case kSensorPerspective:
        case kSensorLineScanner:
        case kSensorFisheye:
        case kSensorConeReceiver:
            break;
        default:
            throw std::invalid_argument("sensor type " + std::to_string(block.type) +
                                        " is not supported; the accepted types are 0 (orthographic), 1 "
                                        "(perspective), 3 (line scanner), 4 (fisheye) and 6 (cone receiver)");
    }
    check_finite_buffer(block.camera_to_world, 16, "camera transform");
    check_finite(block.fov, "sensor fov");
    check_finite(block.ortho_width, "sensor ortho_w");
    check_finite(block.ortho_height, "sensor ortho_h");
    // Block, tail and terrain flag are replaced together, once the type and the floats above have
    // passed.
    sensor = block;
    sensor_tail = tail;
    terrain_following = terrain;
}

// A count or size of zero or less is stored as given; scene_repeats then reports that the scene
// does not repeat.
void SceneContent::set_repetition(std::int32_t count, float x_size, float y_size) {
    const float sizes[2] = {x_size, y_size};
    check_finite_buffer(sizes, 2, "repetition cell size");
    repetition = RepetitionSettings{count, x_size, y_size};
}

void SceneContent::set_measurement_plane(float height) {
    check_finite(height, "measurement plane height");
    measurement_plane_height = height;
}

// Two passes are needed because infinity would satisfy the positive test alone.
void check_band_wavelengths(const std::vector<float>& wavelengths) {
    check_finite_buffer(wavelengths.data(), wavelengths.size(), "thermal wavelengths");
    check_buffer_bound(wavelengths.data(), wavelengths.size(), [](float w) { return w > 0.0f; }, "thermal wavelengths",
                       "positive (nm)");
}

void check_thermal_band_wavelengths(const SceneContent& c) {
    // A negative band count is taken as 0; cast directly to an unsigned size it would become huge.
    if (!c.thermal_mode || c.thermal_wavelengths.size() == static_cast<std::size_t>(std::max(c.num_bands, 0))) return;
    throw std::invalid_argument("thermal mode requires one wavelength per band: " +
                                std::to_string(c.thermal_wavelengths.size()) + " wavelengths for " +
                                std::to_string(c.num_bands) + " bands");
}

// The number of wavelengths is not compared with the band count here, so either may be set first;
// check_thermal_band_wavelengths compares them later. The wavelengths are stored even when the
// mode is switched off.
void SceneContent::set_thermal_mode(bool enabled, std::vector<float> wavelengths) {
    check_band_wavelengths(wavelengths);
    thermal_mode = enabled;
    if (enabled && !sif_only_mode) radiance_mode = kRadianceThermal;
    // Only a thermal radiance mode is turned back to reflective, so a fluorescence-only mode
    // survives switching thermal mode off.
    if (!enabled && radiance_mode == kRadianceThermal) radiance_mode = kRadianceReflective;
    thermal_wavelengths = std::move(wavelengths);
}

void SceneContent::compile_materials() {
    compile_material_tables(materials, textures, num_bands, thermal_mode, closures);
    // Read after the compile, as the count comes from the tables it has just filled.
    material_property_field_count = closures.property_fields.size();
}

// Media go together with the materials because their map is indexed by material. The kept meshes
// still hold their material indices, so new materials must be added in matching order before
// check_mesh_materials can pass.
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

bool material_spectrum_fits(const SceneMaterial& m, std::int32_t bands, std::int64_t length) {
    // The surface model number doubles as the number of band blocks, with 0 counted as one. Model
    // 3 with 5 bands from offset 10 ends at 25, which fits a table of 25 values but not one of 24.
    const std::int64_t rows = std::max<std::int32_t>(m.surface_model, 1);
    return m.spectral_offset >= 0 && m.spectral_offset + rows * std::int64_t{bands} <= length;
}

void check_mesh_material_spectra(const SceneContent& c, const char* message) {
    const std::int64_t length = static_cast<std::int64_t>(c.spectral_params.size());
    for (const SceneMesh& mesh : c.geometry.meshes) {
        // A mesh without a valid material is passed over here, whereas check_mesh_materials throws
        // for it.
        if (mesh.material < 0 || static_cast<std::size_t>(mesh.material) >= c.materials.materials.size()) continue;
        if (!material_spectrum_fits(c.materials.materials[static_cast<std::size_t>(mesh.material)], c.num_bands,
                                    length)) {
            throw std::out_of_range(message);
        }
    }
}

void check_mesh_materials(const SceneContent& c) {
    const auto& meshes = c.geometry.meshes;
    const auto& materials = c.materials.materials;
    const std::int64_t length = static_cast<std::int64_t>(c.spectral_params.size());
    for (std::size_t i = 0; i < meshes.size(); ++i) {
        const std::int32_t id = meshes[i].material;
        const std::string mesh = "mesh " + std::to_string(i) + " uses material " + std::to_string(id);
        if (id < 0 || static_cast<std::size_t>(id) >= materials.size()) {
            throw std::invalid_argument(mesh + ", outside the material table of " + std::to_string(materials.size()) +
                                        " materials");
        }
        // Without a table yet the spectra are checked by the runs that read them.
        if (length == 0) continue;
        const SceneMaterial& m = materials[static_cast<std::size_t>(id)];
        // The block count depends on the thermal mode here, unlike in material_spectrum_fits, so
        // the check must be repeated when that mode or the band count changes.
        const std::int64_t rows = material_spectral_blocks(m, c.thermal_mode);
        // Computed in 64 bits so that large offsets do not overflow. The end is exclusive: 2
        // blocks of 10 bands from offset 20 give 40, which a table of 40 values still holds.
        const std::int64_t end = std::int64_t{m.spectral_offset} + rows * c.num_bands;
        if (m.spectral_offset < 0 || end > length) {
            throw std::out_of_range("material spectrum is outside the spectral parameter buffer: " + mesh + ", whose " +
                                    std::to_string(rows) + " block(s) of " + std::to_string(c.num_bands) +
                                    " band(s) from offset " + std::to_string(m.spectral_offset) +
                                    " must lie within the " + std::to_string(length) + " spectral parameters");
        }
    }
}

// With an empty material table every mesh would fail the index check, so the check waits for the
// first material.
void check_mesh_materials_once_given(const SceneContent& c) {
    if (!c.materials.materials.empty()) check_mesh_materials(c);
}

}  // namespace vorn::scene
