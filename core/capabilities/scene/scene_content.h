// Everything a scene holds on the host that all three scene managers share:
// geometry, materials with their compiled tables, textures, optical media,
// spectral parameters, sensor, emitter, sky, repetition and modes. Each
// scene manager owns one `SceneContent` and adds its device side; none of
// the operations here builds or uploads anything.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/capabilities/scene/build_refusal.h"
#include "core/capabilities/scene/materials.h"
#include "core/capabilities/scene/optical_turbid_media.h"
#include "core/capabilities/scene/scene_geometry.h"
#include "core/capabilities/scene/sensor_emitter.h"
#include "core/capabilities/scene/texture_table.h"
#include "core/capabilities/scene/field_program_types.h"

namespace vorn::scene {

enum RadianceMode : std::uint8_t { kRadianceReflective = 0, kRadianceThermal = 1, kRadianceFluorescenceOnly = 2 };

// Spectral offsets of the sky models (-1 = none) and the sun direction.
struct SkySettings {
    std::int32_t sky_offset = -1;
    std::int32_t directional_sky_offset = -1;
    std::int32_t hw_sky_offset = -1;  // hemispherical-weighted sky
    std::array<float, 3> sun_direction{0.0f, 0.0f, 1.0f};

    // Plain sky; clears the directional and hemispherical-weighted skies.
    void set_sky(std::int32_t offset);
    // Directional sky; clears the hemispherical-weighted sky, keeps the plain one.
    void set_directional_sky(std::int32_t offset);
    // Hemispherical-weighted sky with the sun direction (not normalised,
    // finite); clears the plain and directional skies.
    void set_hw_sky(std::int32_t offset, float sun_x, float sun_y, float sun_z);
};

struct RepetitionSettings {
    std::int32_t num_repetitions = 0;  // > 0: the scene is periodic
    float scene_x_size = 0.0f;
    float scene_y_size = 0.0f;
};

struct SceneContent {
    SceneGeometry geometry;
    MaterialTable materials;
    std::vector<float> spectral_params;
    TextureTable textures;            // with the texture bindings
    ClosureTables closures;           // compiled at build
    std::uint64_t material_property_field_count = 0;  // Property fields made by the material compile
    OpticalTurbidMediaTable media;

    FieldProgramRequirements field_requirements;  // as the host compiler supplied them
    bool field_requirements_present = false;

    SensorBlock sensor{};
    SensorTail sensor_tail{};
    bool terrain_following = false;
    EmitterBlock emitter{};

    std::int32_t num_bands = 0;       // the owning scene manager sets its own starting value
    SkySettings sky;
    RepetitionSettings repetition;
    float measurement_plane_height = 0.0f;
    bool thermal_mode = false;
    std::uint8_t radiance_mode = kRadianceReflective;
    bool sif_only_mode = false;
    std::vector<float> thermal_wavelengths;

    // Whether the last build() (or build_reuse_gas) was refused, and why;
    // recorded by the scene classes' shared build binding, read by every run.
    BuildRefusal build_refusal;

    // The current material count is what media are validated against.
    void set_optical_turbid_media(const std::vector<float>& leaf_area_density,
                                  const std::vector<std::int32_t>& leaf_angle_types,
                                  const std::vector<std::int32_t>& orientations,
                                  const std::vector<float>& leaf_characteristic_lengths,
                                  const std::vector<std::int32_t>& material_medium_ids);

    // Every setter below refuses a NaN or infinite value that would reach the
    // transport (std::invalid_argument "<what> contains a non-finite value")
    // before it changes anything.

    // The whole spectral parameter table, or `count` values of it from `offset`
    // (the range must already be known to lie inside the table).
    void set_spectral_params(std::vector<float> values);
    void update_spectral_params(std::size_t offset, const float* values, std::size_t count);

    // Clears the whole emitter block, then writes type, direction and offset.
    void set_emitter(std::int32_t type, const std::array<float, 3>& direction, std::int32_t spectral_offset);
    void update_emitter_direction(const std::array<float, 3>& direction);
    void set_sensor(const SensorBlock& block, const SensorTail& tail, bool terrain);
    void set_repetition(std::int32_t count, float x_size, float y_size);
    void set_measurement_plane(float height);
    // Thermal mode on or off with its band wavelengths; the radiance mode
    // follows unless SIF-only mode holds it.
    void set_thermal_mode(bool enabled, std::vector<float> wavelengths);

    // Compiles materials and texture bindings into the closure tables (all
    // or nothing) and records how many Property fields the materials made.
    void compile_materials();

    // Prepares the content for a new set of materials on the same geometry:
    // empties materials, spectral parameters, compiled tables, textures and
    // bindings, media and map, and the Field-program requirements; zeroes the
    // emitter; resets sky and sun, thermal, radiance and SIF-only modes and the
    // thermal wavelengths; sets the band count to 0. Keeps geometry, sensor,
    // terrain flag, repetition, measurement plane and the build refusal.
    void clear_for_reuse();
};

// The spectrum of a compiled material: its surface model's band blocks (at
// least one) from its spectral offset; whether it lies wholly in a spectral
// table of `length` values.
bool material_spectrum_fits(const SceneMaterial& material, std::int32_t bands, std::int64_t length);

// Throws std::out_of_range(message) for the first material a mesh uses whose
// spectrum does not fit the spectral parameter table, which would otherwise
// shade as black.
void check_mesh_material_spectra(const SceneContent& content, const char* message);

// Band wavelengths as set_thermal_mode takes them: finite and positive (nm),
// else std::invalid_argument naming the first one outside.
void check_band_wavelengths(const std::vector<float>& wavelengths);

// A thermal run needs one wavelength per band (the Planck function of each
// band); std::invalid_argument naming both counts otherwise.
void check_thermal_band_wavelengths(const SceneContent& content);

// The build's check of what the meshes use: every mesh's material exists
// (std::invalid_argument naming mesh, material and table size) and, once a
// spectral table is given, the band blocks its material reads at the current
// band count and thermal mode lie in it (std::out_of_range naming the blocks
// and the table length). Either would otherwise shade as black or read past
// the table. Changes nothing.
void check_mesh_materials(const SceneContent& content);
// The same, once the scene has a material: a GPU scene may be built for
// trace queries alone, before any material is added.
void check_mesh_materials_once_given(const SceneContent& content);

}  // namespace vorn::scene
