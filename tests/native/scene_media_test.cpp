// Optical turbid media: validation order, the material-to-medium map,
// homogeneous conversion and the directional extinction lookup; and the
// leaf projection function G checked against its analytic values.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/capabilities/scene/optical_turbid_media.h"
#include "core/physics/leaf_angle.h"
#include "tests/native/test_support.h"

namespace {

using vorn::test::message_of;

using namespace vorn::scene;
namespace physics = vorn::physics;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr double kPi = 3.14159265358979323846;

// A valid call by default: two media, and a map with one entry for each of the three materials.
// Each case below spoils one or two members, so the message can only come from those.
struct MediaCall {
    std::vector<float> lad = {1.0f, 0.5f};
    std::vector<std::int32_t> types = {0, 2};
    std::vector<std::int32_t> orientations = {1, -1};
    std::vector<float> lengths = {0.1f, 0.0f};
    std::vector<std::int32_t> map = {-1, 0, 1};
    std::size_t materials = 3;
};

// Pins down which message comes first and that a refused call changes nothing. The order is array
// lengths, map length, then each medium in turn, and the map entries last.
TEST(OpticalTurbidMedia, ValidationMessagesInOrder) {
    struct Case {
        const char* what;
        std::function<void(MediaCall&)> edit;
        const char* message;
    };
    const char* lengths = "Optical turbid-medium parameter arrays must have equal length.";
    const char* map_len = "material_medium_ids length must equal the material count.";
    const char* lad = "Optical turbid-medium leaf area density must be finite and >= 0.";
    const char* length = "Optical turbid-medium leaf characteristic length must be finite and >= 0.";
    const char* type = "Optical turbid-medium leaf angle type must be in [0, 5].";
    const char* orient = "Optical turbid-medium orientation must be -1 or 1.";
    const char* entry = "material_medium_ids contains an invalid medium index.";
    // An empty message marks a call that must succeed. Where a case spoils two things, the message
    // belongs to the check that runs earlier. In the case with orientation 2 in medium 0 and
    // density -1 in medium 1 the orientation wins, so the checks go medium by medium and not array
    // by array.
    const std::vector<Case> cases = {
        {"valid", [](MediaCall&) {}, ""},
        {"zero density", [](MediaCall& c) { c.lad[0] = 0.0f; }, ""},
        {"empty everything", [](MediaCall& c) { c = MediaCall{{}, {}, {}, {}, {}, 0}; }, ""},
        {"types short", [](MediaCall& c) { c.types.pop_back(); }, lengths},
        {"lengths long", [](MediaCall& c) { c.lengths.push_back(0); }, lengths},
        {"map short", [](MediaCall& c) { c.map.pop_back(); }, map_len},
        {"NaN density", [](MediaCall& c) { c.lad[1] = kNaN; }, lad},
        {"infinite density", [](MediaCall& c) { c.lad[0] = std::numeric_limits<float>::infinity(); }, lad},
        {"negative length", [](MediaCall& c) { c.lengths[1] = -0.01f; }, length},
        {"type 6", [](MediaCall& c) { c.types[0] = 6; }, type},
        {"type -1", [](MediaCall& c) { c.types[1] = -1; }, type},
        {"orientation 0", [](MediaCall& c) { c.orientations[0] = 0; }, orient},
        {"map entry -2", [](MediaCall& c) { c.map[0] = -2; }, entry},
        {"map entry equal to the medium count", [](MediaCall& c) { c.map[2] = 2; }, entry},
        // First failure wins.
        {"lengths before map", [](MediaCall& c) { c.types.pop_back(); c.map.clear(); }, lengths},
        {"map length before media", [](MediaCall& c) { c.map.pop_back(); c.lad[0] = -1; }, map_len},
        {"density before length", [](MediaCall& c) { c.lad[0] = -1; c.lengths[0] = -1; }, lad},
        {"length before type", [](MediaCall& c) { c.lengths[0] = kNaN; c.types[0] = 9; }, length},
        {"type before orientation", [](MediaCall& c) { c.types[0] = 9; c.orientations[0] = 2; }, type},
        {"earlier medium first", [](MediaCall& c) { c.orientations[0] = 2; c.lad[1] = -1; }, orient},
        {"media before map entries", [](MediaCall& c) { c.map[0] = 5; c.orientations[1] = 0; }, orient},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OpticalTurbidMediaTable table;
        // Puts one recognisable medium into the table, density 2, so that a refused call can be
        // shown to keep it and an accepted one to replace it instead of appending.
        table.set_optical_turbid_media({2.0f}, {5}, {1}, {0.2f}, {0}, 1);
        MediaCall call;
        c.edit(call);
        const std::string message = message_of<std::invalid_argument>([&] {
            table.set_optical_turbid_media(call.lad, call.types, call.orientations, call.lengths, call.map,
                                           call.materials);
        });
        EXPECT_EQ(message, c.message);
        if (*c.message) {
            // Validation has to finish before the table is written. Storing media while checking
            // them would leave half of the new set behind when the last map entry turns out bad.
            ASSERT_EQ(table.media.size(), 1u);
            EXPECT_EQ(table.media[0].leaf_area_density, 2.0f);
            EXPECT_EQ(table.material_medium_ids, std::vector<std::int32_t>{0});
        } else {
            EXPECT_EQ(table.media.size(), call.lad.size());
            EXPECT_EQ(table.material_medium_ids, call.map);
        }
    }
}

TEST(OpticalTurbidMedia, RecordsAndMaterialMap) {
    OpticalTurbidMediaTable table;
    // Materials 1 and 3 both bound medium 0: the later one is recorded.
    table.set_optical_turbid_media({1.5f, 0.0f}, {1, 4}, {-1, 1}, {0.05f, 0.0f}, {-1, 0, -1, 0}, 4);
    ASSERT_EQ(table.media.size(), 2u);
    const OpticalTurbidMedium& m = table.media[0];
    EXPECT_EQ(m.leaf_area_density, 1.5f);
    EXPECT_EQ(m.leaf_characteristic_length, 0.05f);
    EXPECT_EQ(m.leaf_angle_type, 1);
    EXPECT_EQ(m.orientation, -1);
    EXPECT_EQ(m.material_id, 3);
    // No map entry names medium 1, so it records no material.
    EXPECT_EQ(table.media[1].material_id, -1);
    EXPECT_EQ(m.medium_kind, kMediumVegetation);
    EXPECT_EQ(m.extinction_majorant, 0.0f);
    // The record holds its own copy of the row for leaf angle type 1, with 91 entries for whole
    // degrees 0 to 90.
    for (int j = 0; j < 91; ++j) EXPECT_EQ(m.projection_g[j], g_function_table()[1][j]);
    EXPECT_EQ(table.medium_of_material(3), 0);
    EXPECT_EQ(table.medium_of_material(0), -1);
    // A material added after the media were set lies beyond the map: no boundary.
    EXPECT_EQ(table.medium_of_material(4), -1);
    EXPECT_EQ(table.medium_of_material(-1), -1);
    // Records are reached only inside the table.
    EXPECT_EQ(&table.optical_turbid_medium_at(1), &table.media[1]);
    // The last value is 2 to the power 40, whose low 32 bits are all 0. Narrowing the index to 32
    // bits before the range check would turn it into the valid index 0.
    for (std::int64_t bad : {std::int64_t{2}, std::int64_t{-1}, std::int64_t{1} << 40}) {
        EXPECT_EQ(message_of<std::out_of_range>([&] { table.optical_turbid_medium_at(bad); }),
                  "invalid vector subscript")
            << bad;
    }
}

TEST(OpticalTurbidMedia, HomogeneousConversion) {
    struct Case {
        const char* what;
        std::int64_t id;
        std::int32_t offset;
        float temperature, majorant, scattering;
        const char* message;
        bool out_of_range;
    };
    const char* invalid = "Invalid homogeneous medium descriptor";
    // A scattering of 0 or a majorant of 0 is allowed, but scattering may not exceed the majorant.
    // In the last case the index and the descriptor are both bad, and the index error must win.
    const std::vector<Case> cases = {
        {"valid", 0, 2, 300.0f, 1.5f, 0.5f, "", false},
        {"absorbing only", 1, 0, 0.0f, 0.0f, 0.0f, "", false},
        {"scattering above majorant", 0, 2, 300.0f, 1.5f, 2.0f, invalid, false},
        {"negative offset", 0, -1, 300.0f, 1.5f, 0.5f, invalid, false},
        {"NaN temperature", 0, 0, kNaN, 1.0f, 0.5f, invalid, false},
        {"negative majorant", 0, 0, 1.0f, -1.0f, -2.0f, invalid, false},
        {"infinite majorant", 0, 0, 1.0f, std::numeric_limits<float>::infinity(), 0.5f, invalid, false},
        {"id -1", -1, 0, 300.0f, 1.5f, 0.5f, "invalid vector subscript", true},
        {"id equal to count", 2, 0, 300.0f, 1.5f, 0.5f, "invalid vector subscript", true},
        {"id before descriptor", 2, -1, kNaN, 1.5f, 9.0f, "invalid vector subscript", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OpticalTurbidMediaTable table;
        // Medium 0 has angle type 3 and no material, medium 1 has type 0 and belongs to material
        // 0. The checks on the kept members below rely on these differences.
        table.set_optical_turbid_media({1.0f, 2.0f}, {3, 0}, {1, 1}, {0.1f, 0.2f}, {1}, 1);
        // A copy, not a reference, so it still shows the old state after the conversion.
        const OpticalTurbidMedium before = table.media[0];
        std::string message;
        bool range = false;
        // Two handlers are needed because the test tells the exception types apart: a bad index
        // throws out_of_range, a bad descriptor invalid_argument. Neither type derives from the
        // other, so their order does not matter.
        try {
            table.set_homogeneous_medium(c.id, c.offset, c.temperature, c.majorant, c.scattering);
        } catch (const std::out_of_range& e) {
            message = e.what();
            range = true;
        } catch (const std::invalid_argument& e) {
            message = e.what();
        }
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(range, c.out_of_range);
        if (*c.message) {
            EXPECT_EQ(table.media[0].medium_kind, before.medium_kind);
            EXPECT_EQ(table.media[0].leaf_area_density, 1.0f);
            continue;
        }
        const OpticalTurbidMedium& m = table.media[static_cast<std::size_t>(c.id)];
        EXPECT_EQ(m.medium_kind, kMediumHomogeneous);
        // The leaf values are cleared by the conversion, so the density of 1 or 2 set above must
        // be gone.
        EXPECT_EQ(m.leaf_area_density, 0.0f);
        EXPECT_EQ(m.leaf_characteristic_length, 0.0f);
        EXPECT_EQ(m.homogeneous_spectral_offset, c.offset);
        EXPECT_EQ(m.homogeneous_temperature, c.temperature);
        EXPECT_EQ(m.extinction_majorant, c.majorant);
        EXPECT_EQ(m.maximum_scattering, c.scattering);
        // Angle type, orientation, material and G row stay.
        EXPECT_EQ(m.orientation, 1);
        EXPECT_EQ(m.material_id, c.id == 1 ? 0 : -1);
        // Medium 0 keeps row 3 and medium 1 row 0, the rows of their leaf angle types, although a
        // homogeneous medium does not use them for its extinction.
        EXPECT_EQ(m.projection_g[45], g_function_table()[c.id == 0 ? 3 : 0][45]);
        // A homogeneous medium extinguishes alike in every direction.
        for (float dz : {1.0f, 0.3f, -0.7f, 0.0f}) EXPECT_EQ(projection_lookup(m, dz), c.majorant);
    }
}

// The lookup takes the vertical component of the direction, finds the angle from the vertical, and
// scales the G value there by the leaf area density, here 2. A dz of 1 reads entry 0 and a dz of 0
// reads entry 90.
TEST(OpticalTurbidMedia, VegetationExtinctionIsDensityTimesG) {
    OpticalTurbidMediaTable table;
    table.set_optical_turbid_media({2.0f}, {1}, {1}, {0.1f}, {}, 0);
    const OpticalTurbidMedium& m = table.media[0];
    const auto& g = g_function_table()[1];
    EXPECT_FLOAT_EQ(projection_lookup(m, 1.0f), 2.0f * g[0]);
    EXPECT_EQ(projection_lookup(m, 1.0f), projection_lookup(m, -1.0f));  // up and down alike
    EXPECT_FLOAT_EQ(projection_lookup(m, 0.0f), 2.0f * g[90]);
    // Halfway between 30 and 31 degrees the two table values are blended evenly.
    const float dz = std::cos(static_cast<float>(30.5 * kPi / 180.0));
    // The factor 0.5 is the weight of each neighbour. The tolerance leaves room for the rounding
    // of the cosine and its inverse in float.
    EXPECT_NEAR(projection_lookup(m, dz), 2.0f * 0.5f * (g[30] + g[31]), 1e-4f);
    // NaN has to come out as NaN; it must not be turned into a table index.
    EXPECT_TRUE(std::isnan(projection_lookup(m, kNaN)));
    // The inverse cosine of 1.5 does not exist, so the value has to be limited to 1 before the
    // angle is taken. Directions slightly too long from rounding depend on the same step.
    EXPECT_FLOAT_EQ(projection_lookup(m, 1.5f), 2.0f * g[0]);  // |dz| above 1 counts as vertical
}

TEST(LeafProjection, SphericalLeavesProjectOneHalfEverywhere) {
    // The bound is inclusive, because the table has an entry for 90 degrees as well as for 0.
    for (int j = 0; j <= 90; ++j) EXPECT_NEAR(g_function_table()[physics::kLeafSpherical][j], 0.5f, 1e-5f) << j;
}

// Over the hemisphere, the mean projection of unit leaf area is one half for
// any leaf orientation: the integral of G over mu = cos(theta) from 0 to 1.
TEST(LeafProjection, EveryDistributionIntegratesToOneHalf) {
    // Midpoint rule with 500 equal steps in mu: the samples run from 0.001 to 0.999 and never
    // touch the ends. Since the interval has length 1, the mean of the samples is the integral
    // itself.
    const int steps = 500;
    for (int t = 0; t < physics::kLeafAngleTypeCount; ++t) {
        double sum = 0.0;
        for (int k = 0; k < steps; ++k) {
            const double mu = (k + 0.5) / steps;
            // Calls the function directly instead of the table, with the angle in radians, so the
            // one-degree spacing of the table adds no error to the sum.
            sum += physics::leaf_projection_g(t, std::acos(mu));
        }
        EXPECT_NEAR(sum / steps, 0.5, 2e-4) << "type " << t;
    }
}

// Vertical view: G = integral of cos(theta_l) f(theta_l). Horizontal view:
// G = (2/pi) integral of sin(theta_l) f(theta_l). Closed forms per type.
TEST(LeafProjection, VerticalAndHorizontalValues) {
    // The uniform distribution is the constant 2/pi over 0 to pi/2, so its vertical value is k and
    // its horizontal value k * k. The other types multiply these by a factor: planophile gives k *
    // 4/3 = 0.849 from above and k * k * 2/3 = 0.270 from the side.
    const double k = 2.0 / kPi;
    struct Case {
        int type;
        double vertical, horizontal;
    };
    const std::vector<Case> cases = {
        {physics::kLeafSpherical, 0.5, 0.5},
        {physics::kLeafPlanophile, k * 4.0 / 3.0, k * k * 2.0 / 3.0},
        {physics::kLeafErectophile, k * 2.0 / 3.0, k * k * 4.0 / 3.0},
        {physics::kLeafPlagiophile, k * 16.0 / 15.0, k * k * 16.0 / 15.0},
        {physics::kLeafExtremophile, k * 14.0 / 15.0, k * k * 14.0 / 15.0},
        {physics::kLeafUniform, k, k * k},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // Entries 0 and 90 are the vertical and the horizontal view, the two ends of the row. They
        // need no interpolation, so the tolerance covers only the numerical integration and the
        // float storage.
        EXPECT_NEAR(g_function_table()[c.type][0], c.vertical, 1e-5);
        EXPECT_NEAR(g_function_table()[c.type][90], c.horizontal, 1e-5);
    }
    // Flat leaves intercept most from above, upright leaves from the side.
    EXPECT_GT(g_function_table()[physics::kLeafPlanophile][0], g_function_table()[physics::kLeafPlanophile][90]);
    // The reverse of the flat leaves: 0.424 from above against 0.540 from the side. Together the
    // two checks would catch swapped rows or a table indexed from the horizon.
    EXPECT_LT(g_function_table()[physics::kLeafErectophile][0], g_function_table()[physics::kLeafErectophile][90]);
}

}  // namespace
