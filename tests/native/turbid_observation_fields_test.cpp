// Several resident Turbid fields seen as one observation field: a cached
// merge is reused only for exactly the fields and revisions it was made
// from (a colliding key is not enough), band counts must agree, and the
// merged cells, owner ranges and instance map carry global indices, with
// an instance claimed by two fields refused; and an image sees only sources
// at its own bands.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/turbid/observation_fields.h"
#include "tests/native/test_support.h"

namespace {

using namespace vorn;
using vorn::test::message_of;

TEST(TurbidObservationFields, ACachedMergeServesOnlyTheFieldsItWasMadeFrom) {
    const std::vector<ObservationFieldId> a = {{3, 1}, {7, 2}};
    const std::uint64_t key = observation_field_key(1, a);
    EXPECT_TRUE(observation_cache_holds({key, a}, key, a));

    // Anything that changes the selection changes the key.
    for (const auto& [mode, other] : std::vector<std::pair<std::uint8_t, std::vector<ObservationFieldId>>>{
             {2, a}, {1, {{3, 1}, {7, 3}}}, {1, {{7, 2}, {3, 1}}}, {1, {{3, 1}}}, {1, {{3, 1}, {7, 2}, {9, 1}}}}) {
        EXPECT_NE(observation_field_key(mode, other), key);
        EXPECT_FALSE(observation_cache_holds({key, a}, observation_field_key(mode, other), other));
    }

    // A forced collision: buffers made from another selection whose key
    // happens to equal this one's are not taken for it.
    const std::vector<ObservationFieldId> b = {{4, 1}, {7, 2}};
    EXPECT_FALSE(observation_cache_holds({key, b}, key, a));
    EXPECT_FALSE(observation_cache_holds({observation_field_key(1, b), a}, observation_field_key(1, b), b));
    // Released buffers hold nothing, whatever the key.
    EXPECT_FALSE(observation_cache_holds({}, 0, {}));
    EXPECT_FALSE(observation_cache_holds({key, {}}, key, a));
}

// A field of `owners` owners with `per_owner` cells each: a root and its
// children of octants 0, 1, ...
TurbidField small_field(std::uint32_t owners, std::uint32_t per_owner, float shift) {
    TurbidField f;
    f.owner_cell_offsets.push_back(0);
    for (std::uint32_t o = 0; o < owners; ++o) {
        f.owners.push_back({o + 1, 100 + o, 200 + o});
        TurbidFieldOwnerBounds b;
        for (int k = 0; k < 3; ++k) {
            b.min[k] = shift + static_cast<float>(o);
            b.max[k] = shift + static_cast<float>(o) + 1.0f;
        }
        f.owner_bounds.push_back(b);
        const auto root = static_cast<std::int32_t>(f.cells.size());
        for (std::uint32_t k = 0; k < per_owner; ++k) {
            TurbidFieldCell c;
            c.owner_index = o;
            c.depth = k == 0 ? 0 : 1;
            c.path = k == 0 ? 0 : k - 1;
            c.parent_index = k == 0 ? -1 : root;
            f.cells.push_back(c);
        }
        f.owner_cell_offsets.push_back(f.cells.size());
    }
    return f;
}

ObservationMergePart part_of(const TurbidField& f, std::int32_t bands) {
    return {&f, static_cast<std::int32_t>(f.cells.size()), static_cast<std::int32_t>(f.owners.size()), bands};
}

TEST(TurbidObservationFields, MergedFieldsCarryGlobalIndicesAndClaimEachInstanceOnce) {
    const TurbidField first = small_field(2, 3, 0.0f), second = small_field(1, 4, 10.0f);
    const std::vector<ObservationMergePart> parts = {part_of(first, 2), part_of(second, 2)};
    const ObservationTotals t = observation_totals(parts);
    EXPECT_EQ(t.cells, 10);
    EXPECT_EQ(t.owners, 3);
    EXPECT_EQ(t.bands, 2);

    // Instance 0 belongs to no field, 1 and 3 to the first field's owners,
    // 2 to the second field's only owner; the second map is longer than the
    // scene (an entry past its instances names none of them).
    const std::vector<std::vector<std::int32_t>> maps = {{-1, 1, -1, 0}, {-1, -1, 0, -1, 0}};
    const ObservationHostMerge m = merge_observation_host(parts, [&](std::size_t i) { return maps[i]; }, 4);
    EXPECT_EQ(m.instance_map, (std::vector<std::int32_t>{-1, 1, 2, 0}));
    EXPECT_EQ(m.first_cell, (std::vector<std::uint64_t>{0, 6}));
    ASSERT_EQ(m.cells.size(), 10u);
    ASSERT_EQ(m.bounds.size(), 3u);
    const std::vector<std::int32_t> parents = {-1, 0, 0, -1, 3, 3, -1, 6, 6, 6};
    const std::vector<std::uint32_t> owners = {0, 0, 0, 1, 1, 1, 2, 2, 2, 2};
    for (std::size_t c = 0; c < m.cells.size(); ++c) {
        EXPECT_EQ(m.cells[c].parent_index, parents[c]) << c;
        EXPECT_EQ(m.cells[c].owner_index, owners[c]) << c;
    }
    const std::vector<float> ranges = {0, 3, 3, 6, 6, 10};
    for (std::size_t o = 0; o < 3; ++o) {
        EXPECT_EQ(m.bounds[o].first_cell, ranges[2 * o]) << o;
        EXPECT_EQ(m.bounds[o].end_cell, ranges[2 * o + 1]) << o;
    }
    EXPECT_EQ(m.bounds[2].min[0], 10.0f);
    EXPECT_EQ(m.bounds[2].max[2], 11.0f);
}

TEST(TurbidObservationFields, FieldsThatDisagreeAreRefused) {
    const TurbidField first = small_field(1, 2, 0.0f), second = small_field(1, 2, 5.0f);
    EXPECT_EQ(message_of<std::runtime_error>([&] { observation_totals({part_of(first, 3), part_of(second, 2)}); }),
              "Resident Turbid observation domains have mismatched spectral bands. No fallback was performed.");
    // Both fields claim instance 0.
    const std::vector<std::vector<std::int32_t>> clash = {{0, -1}, {0, -1}};
    EXPECT_EQ(message_of<std::runtime_error>([&] {
                  merge_observation_host({part_of(first, 2), part_of(second, 2)},
                                         [&](std::size_t i) { return clash[i]; }, 2);
              }),
              "A backend instance belongs to multiple resident Turbid observation domains");
    // Disjoint claims merge.
    const std::vector<std::vector<std::int32_t>> maps = {{0, -1}, {-1, 0}};
    EXPECT_EQ(merge_observation_host({part_of(first, 2), part_of(second, 2)},
                                     [&](std::size_t i) { return maps[i]; }, 2)
                  .instance_map,
              (std::vector<std::int32_t>{0, 1}));
}

TEST(TurbidObservationFields, MoreCellsThanFloatOffsetsAddressAreRefused) {
    // Owner bounds carry cell indices as float32, exact up to 2^24: fields
    // of 2^24 cells together are seen, one more cell is refused, one field
    // or several.
    const TurbidField field = small_field(1, 2, 0.0f);
    const auto part = [&](std::uint64_t cells) {
        return ObservationMergePart{&field, static_cast<std::int32_t>(cells), 1, 2};
    };
    const std::uint64_t half = std::uint64_t{1} << 23;
    EXPECT_EQ(observation_totals({part(half), part(half)}).cells, 1 << 24);
    const std::string refused = "Resident Turbid observation fields hold 16777217 cells; device cell offsets address "
                                "at most 16777216. No fallback was performed.";
    EXPECT_EQ(message_of<std::overflow_error>([&] { observation_totals({part(half), part(half + 1)}); }), refused);
    EXPECT_EQ(message_of<std::overflow_error>([&] { observation_totals({part(2 * half + 1)}); }), refused);
    EXPECT_EQ(message_of<std::overflow_error>([] { check_observation_cell_count(std::uint64_t{1} << 27); }),
              "Resident Turbid observation fields hold 134217728 cells; device cell offsets address at most "
              "16777216. No fallback was performed.");
}

TEST(TurbidObservationFields, AnImageSeesOnlySourcesAtItsOwnBands) {
    // Field 1 a thermal source at 8000 and 10500 nm, field 2 a SIF source
    // at 740 nm: each mode checks its own kind alone.
    TurbidFieldRegistry fields;
    TurbidField& thermal = fields.fields[1];
    thermal.token.field_id = 1;
    thermal.source_kind = static_cast<std::uint8_t>(TurbidFieldSourceKind::thermal);
    thermal.wavelengths = {8000.0f, 10500.0f};
    TurbidField& sif = fields.fields[2];
    sif.token.field_id = 2;
    sif.source_kind = static_cast<std::uint8_t>(TurbidFieldSourceKind::sif);
    sif.wavelengths = {740.0f};
    const std::string prefix = "Passive Turbid observation bands do not match the sensor: ";
    const std::string end = ". No fallback was performed.";
    const std::string stated = " (set_thermal_mode wavelengths)";
    const float above = std::nextafter(10500.0f, 11000.0f);
    struct Case {
        std::uint8_t mode;
        std::int32_t bands;
        std::vector<float> scene;
        std::string refusal;  // empty: seen
    };
    for (const Case& c : std::vector<Case>{
             {0, 7, {1.0f}, ""},                      // reflected light: no source is seen
             {1, 2, {8000.0f, 10500.0f}, ""},
             {1, 2, {}, ""},                          // no stated wavelengths: the count alone
             {2, 1, {740.0f}, ""},
             {2, 1, {}, ""},
             {1, 3, {8000.0f, 10500.0f, 12500.0f},
              "the thermal source's wavelengths of Turbid field 1 hold 2 bands, the scene 3 bands (set_num_bands)"},
             {2, 2, {},
              "the SIF source's emission_wavelengths of Turbid field 2 hold 1 band, the scene 2 bands (set_num_bands)"},
             {1, 2, {8000.0f, above},
              "band 1 of the thermal source's wavelengths of Turbid field 1 is at 10500 nm, the scene's band 1 at "
              "10500.001 nm" + stated},
             {2, 1, {745.0f}, "band 0 of the SIF source's emission_wavelengths of Turbid field 2 is at 740 nm, the "
                              "scene's band 0 at 745 nm" + stated},
             {1, 2, {8000.0f},
              "band 1 of the thermal source's wavelengths of Turbid field 1 is at 10500 nm, the scene states no "
              "wavelength for band 1" + stated}}) {
        const auto check = [&] { check_observation_source_bands(fields, c.mode, c.bands, c.scene); };
        if (c.refusal.empty()) {
            EXPECT_NO_THROW(check()) << int(c.mode) << " " << c.bands;
        } else {
            EXPECT_EQ(message_of<std::runtime_error>(check), prefix + c.refusal + end);
        }
    }
}

}  // namespace
