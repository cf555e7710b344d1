// The scene tables repacked for the shaders, on small fixtures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "backends/vulkan/scene_tables.h"

using namespace vorn;
using namespace vorn::vulkan;

namespace {
// Compares raw bytes, so padding and reserved members count as well. The static record has its
// whole storage zeroed before use, which makes it a sound reference; a float of -0.0 would not
// pass as zero.
template <typename Record>
bool all_zero(const Record& r) {
    static const Record zero{};
    return std::memcmp(&r, &zero, sizeof r) == 0;
}
}  // namespace

// An empty table still yields one record, so the record vectors are never empty. The texture value
// buffer is the exception and stays empty.
TEST(VulkanSceneTables, EmptyTablesPackOneZeroRecord) {
    // The output vectors start with 3 and 2 records, so a result of one shows that packing
    // replaces old contents instead of appending to them.
    std::vector<PropertyFieldRecord> fields(3);
    std::vector<SurfaceClosureRecord> closures(2);
    pack_material_spectral_table({}, {}, fields, closures);
    ASSERT_EQ(fields.size(), 1u);
    ASSERT_EQ(closures.size(), 1u);
    EXPECT_TRUE(all_zero(fields[0]) && all_zero(closures[0]));
    std::vector<ThermalClosureRecord> thermal;
    pack_thermal_closures({}, thermal);
    std::vector<StateFieldResourceRecord> states;
    pack_state_field_resources({}, states);
    std::vector<TextureDeviceRecord> textures;
    scene::TextureTable none;
    pack_texture_records(none, textures);
    EXPECT_TRUE(thermal.size() == 1 && all_zero(thermal[0]));
    EXPECT_TRUE(states.size() == 1 && all_zero(states[0]));
    EXPECT_TRUE(textures.size() == 1 && all_zero(textures[0]));
    EXPECT_TRUE(build_texture_value_buffer(none).empty());
}

TEST(VulkanSceneTables, PropertyFieldsAndClosures) {
    const std::vector<scene::PropertyField> fields = {
        {scene::kFieldSpectralOrConstant, 1, 1, 40, 12, 0.0f, -1},
        {scene::kFieldTexture, 1, 2, 5, 3, 0.25f, 3},
    };
    // The numbers are nearly all different, so a member copied into the wrong place shows up in
    // the comparison.
    const scene::SurfaceClosure base = {0, 1, 2, 7, {3, 4, 5, 6}, {8, 9, 10, 11, 12}, 0, 14};
    std::vector<scene::SurfaceClosure> closures(3, base);
    closures[1].model = scene::kSurfaceModelRpv;
    closures[2].model = scene::kSurfaceModelWater;
    std::vector<PropertyFieldRecord> f;
    std::vector<SurfaceClosureRecord> c;
    pack_material_spectral_table(fields, closures, f, c);
    ASSERT_EQ(f.size(), 2u);
    // The integer count and fallback are stored as floats in the packed record: 12 becomes 12.0
    // and -1 becomes -1.0.
    EXPECT_EQ(f[0].count, 12.0f);
    EXPECT_EQ(f[0].fallback, -1.0f);
    EXPECT_EQ(f[1].fallback, 3.0f);
    EXPECT_EQ(f[1].kind, 1);
    EXPECT_EQ(f[1].offset, 5);
    EXPECT_EQ(f[1].value, 0.25f);
    struct Expect {
        int params[4], kind, extra;
    };
    // The model decides which group of indices fills the four parameters. The base model has three
    // and pads with -1, RPV uses its four, and water has five, so its last index, 12, goes into
    // extra, which is -1 for the others.
    const Expect expect[3] = {{{0, 1, 2, -1}, 0, -1}, {{3, 4, 5, 6}, 1, -1}, {{8, 9, 10, 11}, 2, 12}};
    ASSERT_EQ(c.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < 4; ++k) EXPECT_EQ(c[i].params[k], expect[i].params[k]) << i;
        EXPECT_EQ(c[i].kind, expect[i].kind);
        EXPECT_EQ(c[i].extra, expect[i].extra);
        EXPECT_EQ(c[i].energy_policy, 7);
        EXPECT_EQ(c[i].absorption_partition, 14);
    }
    std::vector<ThermalClosureRecord> t;
    // The fifth member is reduced to a flag: 7 becomes 1 and 0 stays 0. The fourth member is the
    // one that ends up as emissivity.
    pack_thermal_closures({{1, 2, 3, 4, 7, {0, 0, 0}}, {1, 2, 3, 4, 0, {0, 0, 0}}}, t);
    EXPECT_EQ(t[0].sunlit_shaded, 1u);
    EXPECT_EQ(t[1].sunlit_shaded, 0u);
    EXPECT_EQ(t[0].emissivity, 4);
}

TEST(VulkanSceneTables, InvalidTexelsBecomeNaNPerLevel) {
    scene::TextureTable table;
    scene::TextureSampling sampling;
    sampling.mip_level_count = 2;
    // 2 x 2 texels, 3 channels, plus one level-1 texel: 15 values, 5 validity bytes.
    std::vector<float> values(15);
    for (int k = 0; k < 15; ++k) values[k] = 0.01f * (k + 1);
    // Validity is given per texel, not per value, so the single 0 blanks three consecutive channel
    // values: indices 0 to 2.
    table.add_texture2d(2, 2, 3, values, {400, 500, 600}, sampling, {0, 1, 1, 1, 1});
    std::vector<float> v = build_texture_value_buffer(table);
    ASSERT_EQ(v.size(), 15u);
    for (int k = 0; k < 15; ++k) EXPECT_EQ(std::isnan(v[k]), k < 3) << k;
    std::uint32_t bits;
    // isnan accepts many bit patterns, so the exact quiet NaN is checked through its bits, copied
    // out because comparing a NaN with itself is false.
    std::memcpy(&bits, &v[0], 4);
    EXPECT_EQ(bits, 0x7fc00000u);

    scene::TextureTable level_one;
    // The last validity byte belongs to the level-1 texel. Its values follow the 2 x 2 x 3 = 12 of
    // level 0, so indices 12 to 14 become NaN.
    level_one.add_texture2d(2, 2, 3, values, {400, 500, 600}, sampling, {1, 1, 1, 1, 0});
    v = build_texture_value_buffer(level_one);
    for (int k = 0; k < 15; ++k) EXPECT_EQ(std::isnan(v[k]), k >= 12) << k;

    std::vector<TextureDeviceRecord> records;
    pack_texture_records(table, records);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].fields[0], 2);
    EXPECT_EQ(records[0].fields[2], 3);
    EXPECT_EQ(records[0].mip_level_count, 2);
    // The sampling set no transform, so the diagonal ones come from its defaults.
    EXPECT_EQ(records[0].world_to_texel_x[0], 1.0f);
    EXPECT_EQ(records[0].world_to_texel_y[1], 1.0f);
    EXPECT_EQ(records[0].reserved0, 0u);
}
