// The scene launch block as device programs read it: raw bytes at their
// offsets, assembled from a scene's host content and the device values a
// device scene hands over.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/capabilities/scene/scene_launch_block.h"

namespace scene = vorn::scene;

namespace {

// Copies the bytes out with memcpy, so the offset need not be aligned for T and no aliasing rule
// is broken. T must be trivially copyable. Nothing checks the range: the caller must keep offset +
// sizeof(T) within the block.
template <typename T>
T read_at(const scene::SceneLaunchBlock& block, std::size_t offset) {
    T value;
    std::memcpy(&value, reinterpret_cast<const std::uint8_t*>(&block) + offset, sizeof(T));
    return value;
}

// The range is half open: begin is read, end is not. Neighbouring runs can therefore share a
// boundary with a field, as 20 to 24 does between the word at 16 and the address at 24. An empty
// range counts as zero.
bool zero_range(const scene::SceneLaunchBlock& block, std::size_t begin, std::size_t end) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&block);
    for (std::size_t i = begin; i < end; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

// A scene whose every list and setting is distinct, in the thermal radiance mode.
struct Fixture {
    scene::SceneContent content;
    scene::DeviceSceneTables tables;
    scene::DeviceStateFieldTables state_fields;
    scene::DevicePrimitiveState primitives;
    scene::DeviceObservationField observation;

    Fixture() {
        // The nine list lengths from here to the texture validity are all different (3, 5, 7, 2,
        // 4, 1, 11, 6, 9), so a count written to another list's place shows up as a wrong number.
        // Keep them distinct when changing one.
        content.materials.materials.resize(3);
        content.spectral_params.assign(5, 0.5f);
        content.closures.property_fields.resize(7);
        content.closures.surface_closures.resize(2);
        content.closures.thermal_closures.resize(4);
        content.textures.records.resize(1);
        content.textures.values.assign(11, 0.25f);
        content.textures.wavelengths.assign(6, 500.0f);
        content.textures.validity.assign(9, 1);
        // Two media for three materials. The last argument must equal the length of the material
        // map, here 3, or the call throws. The medium count expected at offset 768 is the 2 from
        // this call.
        content.media.set_optical_turbid_media({2.0f, 1.0f}, {5, 0}, {1, -1}, {0.1f, 0.2f}, {0, 1, -1}, 3);
        content.sensor = scene::SensorBlock{};
        content.sensor.type = scene::kSensorFisheye;
        content.sensor.width = 64;
        content.sensor.height = 32;
        // Element i holds i + 0.5, so the first is 0.5 at offset 240 and the last 15.5 at 240 + 15
        // * 4 = 300. Checking these two ends pins the start and the length of the matrix.
        for (int i = 0; i < 16; ++i) content.sensor.camera_to_world[i] = static_cast<float>(i) + 0.5f;
        content.sensor.fov = 1.25f;
        content.sensor.ortho_width = 7.0f;
        content.sensor.ortho_height = 8.0f;
        content.sensor_tail = scene::SensorTail{};
        content.sensor_tail.projection_type = 2;
        content.terrain_following = true;
        content.num_bands = 12;
        // The setter has to run before the direct writes below, because it resets the
        // hw_sky_offset to -1. Writing the other two offsets afterwards leaves three different
        // values, 40, 20 and 30, to look for in the block.
        content.sky.set_directional_sky(40);
        content.sky.sky_offset = 20;
        content.sky.hw_sky_offset = 30;
        // Deliberately not of unit length (the squares add up to 0.86). The block is expected to
        // carry these three numbers exactly, so a normalisation on the way would be noticed.
        content.sky.sun_direction = {0.1f, 0.2f, 0.9f};
        content.measurement_plane_height = 2.5f;
        content.set_thermal_mode(true, {8000.0f, 10000.0f});
        content.sif_only_mode = true;

        // The addresses are plain numbers, not memory. The counter is raised before each store, so
        // the first is 0x10100 and no two fields share one. None is 0, which stands for an absent
        // buffer.
        std::uint64_t address = 0x10000;
        for (std::uint64_t* field :
             {&tables.materials, &tables.spectral_params, &tables.property_fields, &tables.surface_closures,
              &tables.thermal_closures, &tables.texture_resources, &tables.texture_values, &tables.texture_wavelengths,
              &tables.texture_validity, &tables.emitter, &tables.thermal_wavelengths, &tables.optical_turbid_media,
              &tables.material_medium_map, &tables.mesh_material_ids, &tables.instance_mesh_ids,
              &tables.instance_transforms, &tables.mesh_triangle_counts, &tables.mesh_vertex_buffers,
              &tables.mesh_texcoord_buffers, &tables.mesh_index_buffers, &state_fields.resources, &state_fields.values,
              &primitives.primitive_temperatures, &primitives.instance_primitive_prefix,
              &primitives.primitive_emissivities, &primitives.primitive_fluorescence, &primitives.instance_fluorescence})
            *field = (address += 0x100);
        // The same counter runs on through the address arrays, so their elements differ from each
        // other and from the single addresses above.
        for (auto& a : primitives.instance_turbid_thermal) a = (address += 0x100);
        for (auto& a : primitives.instance_fluorescence_sources) a = (address += 0x100);
        for (auto& a : observation.buffers) a = (address += 0x100);
        // All eight bytes differ, so a handle cut to 32 bits or with its halves swapped cannot
        // compare equal.
        tables.ias_handle = 0xABCDEF0123456789ull;
        tables.gpu_mesh_count = 4;
        tables.instance_count = 17;
        tables.max_triangles_per_mesh = 900;
        // Gives minima -1, -2, -3 and maxima 3, 4, 5, so that a mixed-up axis or a swap of minimum
        // and maximum is visible.
        for (int axis = 0; axis < 3; ++axis) {
            tables.bounds_min[axis] = -1.0f - static_cast<float>(axis);
            tables.bounds_max[axis] = 3.0f + static_cast<float>(axis);
        }
        state_fields.resource_count = 13;
        state_fields.value_count = 130;
        // Slots become 0, 3, -1, 9, 12, 15. The -1 in the middle checks that an unbound slot is
        // passed on as it is and not turned into 0, which is a valid slot value.
        for (int slot = 0; slot < 6; ++slot) state_fields.binding_slots[slot] = slot == 2 ? -1 : slot * 3;
        primitives.n_primitives = 4321;
        primitives.spatial_cell_stride = 8;
        primitives.orientation_theta_bins = 9;
        primitives.orientation_phi_bins = 18;
        primitives.fluorescence_band_count = 21;
        primitives.fluorescence_matrix_set = 3;
        primitives.face_resolved_fluorescence = true;
        observation.cell_count = 100;
        observation.owner_count = 5;
        observation.band_count = 2;
        observation.instance_map_length = 17;
    }

    // Reads the members at the time of the call, so a test edits the fixture first and assembles
    // afterwards. A block already returned does not follow later edits.
    scene::SceneLaunchBlock assemble() const {
        return scene::assemble_scene_launch_block(content, tables, state_fields, primitives, observation);
    }
};

// Checks the layout through literal offsets instead of member names. Moving, resizing or inserting
// a field in the block therefore fails here, even if the host code still compiles and agrees with
// itself.
TEST(SceneLaunchBlock, EveryFieldStandsAtItsOffset) {
    const Fixture f;
    const scene::SceneLaunchBlock b = f.assemble();
    struct Address {
        std::size_t offset;
        std::uint64_t expected;
    };
    // Arrays are checked at their first and last listed elements, which fixes the 8-byte stride:
    // buffers[5] stands at 784 + 5 * 8 = 824, and the turbid thermal address 3 at 576 + 3 * 8 =
    // 600.
    const Address addresses[] = {
        {0, f.tables.ias_handle},          {8, f.tables.materials},
        {24, f.tables.spectral_params},    {40, f.tables.property_fields},
        {56, f.tables.surface_closures},   {72, f.tables.thermal_closures},
        {88, f.tables.texture_resources},  {104, f.tables.texture_values},
        {120, f.tables.texture_wavelengths}, {136, f.tables.texture_validity},
        {152, f.state_fields.resources},   {168, f.state_fields.values},
        {216, f.tables.emitter},           {464, f.tables.mesh_material_ids},
        {480, f.tables.thermal_wavelengths}, {552, f.primitives.primitive_temperatures},
        {560, f.primitives.instance_primitive_prefix}, {568, f.primitives.primitive_emissivities},
        {576, f.primitives.instance_turbid_thermal[0]}, {600, f.primitives.instance_turbid_thermal[3]},
        {608, f.primitives.primitive_fluorescence}, {616, f.primitives.instance_fluorescence},
        {624, f.primitives.instance_fluorescence_sources[0]}, {672, f.primitives.instance_fluorescence_sources[6]},
        {704, f.tables.instance_mesh_ids}, {712, f.tables.instance_transforms},
        {720, f.tables.mesh_triangle_counts}, {736, f.tables.mesh_vertex_buffers},
        {744, f.tables.mesh_texcoord_buffers}, {752, f.tables.mesh_index_buffers},
        {760, f.tables.optical_turbid_media}, {776, f.tables.material_medium_map},
        {784, f.observation.buffers[0]},   {824, f.observation.buffers[5]},
    };
    for (const Address& a : addresses) EXPECT_EQ(read_at<std::uint64_t>(b, a.offset), a.expected) << a.offset;

    struct Word {
        std::size_t offset;
        std::int32_t expected;
    };
    // Counts come from the host lists, not from the device buffers.
    const Word words[] = {
        {16, 3}, {32, 5}, {48, 7}, {64, 2}, {80, 4}, {96, 1}, {112, 11}, {128, 6}, {144, 9},
        {160, 13}, {176, 130}, {180, 0}, {184, 3}, {188, -1}, {200, 15}, {204, 3},
        {224, 1},  // emitter present
        {228, scene::kSensorFisheye}, {232, 64}, {236, 32}, {356, 2}, {368, 12},
        {424, 20}, {428, 30}, {444, 40}, {448, 0}, {472, 4}, {544, 4321},
        {680, 8}, {684, 9}, {688, 18}, {692, 21}, {728, 17}, {732, 900}, {768, 2},
        {832, 100}, {836, 5}, {840, 2}, {844, 17},
    };
    for (const Word& w : words) EXPECT_EQ(read_at<std::int32_t>(b, w.offset), w.expected) << w.offset;

    struct Float {
        std::size_t offset;
        float expected;
    };
    const Float floats[] = {
        {240, 0.5f}, {300, 15.5f}, {304, 1.25f}, {320, 7.0f}, {324, 8.0f},
        {400, -1.0f}, {404, -2.0f}, {408, -3.0f}, {412, 3.0f}, {416, 4.0f}, {420, 5.0f},
        {432, 0.1f}, {436, 0.2f}, {440, 0.9f}, {452, 0.0f}, {456, 0.0f}, {492, 2.5f},
    };
    // Exact comparison is right here, since the expected values are the same float literals or
    // small exactly representable numbers; no rounding is allowed for.
    for (const Float& x : floats) EXPECT_EQ(read_at<float>(b, x.offset), x.expected) << x.offset;

    struct Byte {
        std::size_t offset;
        std::uint8_t expected;
    };
    // These fields are one byte wide. Reading them as words would take in the bytes behind them,
    // which the zero runs below check separately, for example 209 to 216 after the flag at 208.
    const Byte bytes[] = {{208, 1}, {476, scene::kRadianceThermal}, {477, 1}, {488, 1}, {696, 1}};
    for (const Byte& x : bytes) EXPECT_EQ(read_at<std::uint8_t>(b, x.offset), x.expected) << x.offset;

    // Bytes no field names, the sensor's zero runs and the six reserved
    // per-primitive addresses stay 0.
    const std::pair<std::size_t, std::size_t> zeros[] = {
        {20, 24},   {36, 40},   {164, 168}, {209, 216}, {308, 320}, {328, 356}, {360, 368}, {372, 400},
        {460, 464}, {478, 480}, {489, 492}, {496, 544}, {548, 552}, {697, 704}, {772, 776},
    };
    // A new field placed in one of these gaps must be taken out of the list, otherwise this check
    // fails as soon as the fixture gives it a nonzero value.
    for (const auto& [begin, end] : zeros) EXPECT_TRUE(zero_range(b, begin, end)) << begin << ".." << end;
}

TEST(SceneLaunchBlock, RepetitionReplacesTheHorizontalExtentOnly) {
    Fixture f;
    f.content.set_repetition(3, 10.0f, 20.0f);
    const scene::SceneLaunchBlock b = f.assemble();
    EXPECT_EQ(b.num_repetitions, 3);
    EXPECT_EQ(b.scene_x_size, 10.0f);
    EXPECT_EQ(b.scene_y_size, 20.0f);
    // In x and y the extent becomes 0 to the given size, 10 and 20, in place of the device bounds
    // -1 to 3 and -2 to 4. The z axis keeps its device bounds, -3 to 5.
    const float min[3] = {0.0f, 0.0f, -3.0f}, max[3] = {10.0f, 20.0f, 5.0f};
    for (int axis = 0; axis < 3; ++axis) {
        EXPECT_EQ(b.extent_min[axis], min[axis]) << axis;
        EXPECT_EQ(b.extent_max[axis], max[axis]) << axis;
    }
}

TEST(SceneLaunchBlock, OnlyThermalAndFluorescenceRadianceObserveTheField) {
    struct Case {
        std::uint8_t mode;
        bool observed;
    };
    for (const Case c : {Case{scene::kRadianceReflective, false}, Case{scene::kRadianceThermal, true},
                         Case{scene::kRadianceFluorescenceOnly, true}}) {
        Fixture f;
        // Only the radiance mode is changed; the thermal and fluorescence settings from the
        // fixture stay. The outcome thus depends on this byte alone.
        f.content.radiance_mode = c.mode;
        const scene::SceneLaunchBlock b = f.assemble();
        // Compares two truth values, so it fails both when an observing mode leaves the run empty
        // and when the reflective mode writes into it. The 64 bytes hold six addresses and four
        // counts; without observation the counts must be 0 too.
        EXPECT_EQ(zero_range(b, 784, 848), !c.observed) << int(c.mode);
        if (c.observed) {
            EXPECT_EQ(b.observation[2], f.observation.buffers[2]);
            EXPECT_EQ(b.observation_instance_map_length, 17);
        }
    }
}

TEST(SceneLaunchBlock, AbsentBuffersKeepAddressZeroWithTheHostCounts) {
    Fixture f;
    f.tables = scene::DeviceSceneTables{};  // nothing uploaded yet
    const scene::SceneLaunchBlock b = f.assemble();
    EXPECT_EQ(b.materials, 0u);
    EXPECT_EQ(b.material_count, 3u);
    EXPECT_EQ(b.texture_value_count, 11u);
    EXPECT_EQ(b.optical_turbid_medium_count, 2u);
    EXPECT_EQ(b.emitter, 0u);
    // The fixture never sets an emitter in the host content, so the flag follows the device
    // address: 1 with an address in the offset test, 0 here.
    EXPECT_EQ(b.emitter_present, 0u);
}

}  // namespace
