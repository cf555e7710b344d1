// Per-primitive process state of the CPU scene and its StateField
// publication: revisions, bindings and all-or-nothing failures.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "backends/cpu/scene/scene_manager.h"
#include "tests/native/test_support.h"

using vorn::embree::EmbreeSceneManager;
namespace scene = vorn::scene;

namespace {

using vorn::test::message_of;

// Instances of a 2-triangle and a 3-triangle mesh: 5 primitives.
void five_primitives(EmbreeSceneManager& s) {
    // Each mesh is a strip in which triangle k uses vertices k, k + 1 and k + 2, so n triangles
    // need n + 2 vertices. With one instance per mesh the scene holds 2 + 3 = 5 primitives, and
    // the tests below size their per-primitive vectors from that 5.
    for (int triangles : {2, 3}) {
        scene::SceneMesh m;
        // The y coordinate alternates between 0 and 1, which keeps three consecutive vertices off
        // one line and so no triangle is degenerate.
        for (int k = 0; k < triangles + 2; ++k) m.vertices.push_back({float(k), float(k % 2), 0.0f});
        for (int k = 0; k < triangles; ++k) m.triangles.push_back({k, k + 1, k + 2});
        const auto mesh = s.add_mesh(m);
        s.add_instance(static_cast<std::int32_t>(mesh), 0, 0, 0, 1);
    }
    // The scene is left unbuilt here: a test that needs compiled materials calls build() itself,
    // while the SIF test publishes without it.
    s.content().materials.add_material(0, 0, 0, 0xffffffffu);
}

// The vectors are held by value, so a snapshot stays as it was taken while later setters change
// the scene.
struct Snapshot {
    std::vector<float> temperatures, sif;
    std::uint64_t revision;
    vorn::ProcessBindingIndices bindings;
    // The count alone is enough to notice a failed publication that left an extra entry behind.
    std::size_t property_fields;
    std::int32_t bands, matrix_set;
    bool direct;
};

// The initialiser follows the member order of Snapshot. A new member needs a value at the same
// position here and a line in expect_same(), or a change in it goes unnoticed.
Snapshot snapshot(const EmbreeSceneManager& s) {
    return {s.primitive_temperatures(), s.primitive_sif_spectra(), s.process_state_revision(),
            s.process_state_fields().binding_indices, s.content().closures.property_fields.size(),
            s.sif_band_count(), s.fluorescence_matrix_set_id(), s.sif_spectra_given_directly()};
}

void expect_same(const Snapshot& a, const Snapshot& b) {
    EXPECT_EQ(a.temperatures, b.temperatures);
    EXPECT_EQ(a.sif, b.sif);
    EXPECT_EQ(a.revision, b.revision);
    EXPECT_EQ(a.bindings, b.bindings);
    EXPECT_EQ(a.property_fields, b.property_fields);
    EXPECT_EQ(a.bands, b.bands);
    EXPECT_EQ(a.matrix_set, b.matrix_set);
    EXPECT_EQ(a.direct, b.direct);
}

}  // namespace

TEST(EmbreeProcessState, TemperaturesPublishIntoSlotZeroAndBumpTheRevision) {
    EmbreeSceneManager s;
    five_primitives(s);
    s.build();
    // Counted after build(), once the materials have their own entries. The StateField entry is
    // then expected directly behind them, at this index.
    const std::size_t material_fields = s.content().closures.property_fields.size();
    s.set_primitive_temperatures({290, 291, 292, 293, 294});
    // The second upload raises the revision to 2 but reuses the entry of the first: the table
    // still has material_fields + 1 entries, not + 2.
    s.set_primitive_temperatures({300, 301, 302, 303, 304});
    EXPECT_EQ(s.process_state_revision(), 2u);
    const auto bindings = s.process_state_fields().binding_indices;
    EXPECT_EQ(bindings[0], static_cast<std::int32_t>(material_fields));
    EXPECT_EQ(s.content().closures.property_fields.size(), material_fields + 1);
    // A rebuild recompiles the materials and puts the StateField entry behind them again.
    s.build();
    EXPECT_EQ(s.process_state_fields().binding_indices[0], static_cast<std::int32_t>(material_fields));
    // Clearing unbinds the slot (-1) and also takes the entry out of the table, so its size falls
    // back to material_fields.
    s.clear_primitive_temperatures();
    EXPECT_EQ(s.process_state_fields().binding_indices[0], -1);
    EXPECT_EQ(s.content().closures.property_fields.size(), material_fields);
    EXPECT_TRUE(s.primitive_temperatures().empty());
    // The two build() calls account for this 2; uploading and clearing temperatures must not count
    // as a geometry change.
    EXPECT_EQ(s.geometry_build_revision(), 2u);
}

TEST(EmbreeProcessState, FailedPublicationsChangeNothing) {
    struct Case {
        const char* name;
        void (*call)(EmbreeSceneManager&);
    };
    const Case cases[] = {
        {"non-finite temperature", [](EmbreeSceneManager& s) { s.set_primitive_temperatures({1, 2, std::numeric_limits<float>::quiet_NaN(), 4, 5}); }},
        {"non-finite SIF spectrum",
         [](EmbreeSceneManager& s) { s.set_primitive_sif_spectra(std::vector<float>(5, INFINITY), 1); }},
        {"incomplete fluorescence state",
         [](EmbreeSceneManager& s) {
             // The first two spectra are complete for 5 primitives and 1 band. The three empty
             // vectors are what makes the state incomplete; the accepted call in the next test
             // passes 5 values for each of them.
             s.set_primitive_fluorescence_state_sided(std::vector<float>(5, 1.0f), std::vector<float>(5, 1.0f), 1, {},
                                                      1, {}, {}, 3);
         }},
    };
    for (const Case& c : cases) {
        // A fresh scene per case keeps damage done by one failed call from hiding in the starting
        // state of the next.
        EmbreeSceneManager s;
        five_primitives(s);
        s.build();
        s.set_primitive_temperatures({290, 291, 292, 293, 294});
        // 5 primitives times 2 bands make 10 values. With temperatures and spectra both in place,
        // a call that clears old state before it checks its input shows up in the comparison.
        s.set_primitive_sif_spectra(std::vector<float>(10, 0.5f), 2);
        const Snapshot before = snapshot(s);
        EXPECT_THROW(c.call(s), std::invalid_argument) << c.name;
        expect_same(before, snapshot(s));
    }
}

TEST(EmbreeProcessState, SifSpectraAndFluorescenceState) {
    EmbreeSceneManager s;
    five_primitives(s);
    // 5 primitives times 3 bands make 15 input values; the stored vector is twice as long, 30.
    s.set_primitive_sif_spectra(std::vector<float>(15, 0.25f), 3);
    EXPECT_EQ(s.primitive_sif_spectra().size(), 30u);
    EXPECT_EQ(s.sif_band_count(), 3);
    EXPECT_EQ(s.fluorescence_matrix_set_id(), 0);
    EXPECT_TRUE(s.sif_spectra_given_directly());
    const auto bindings = s.process_state_fields().binding_indices;
    EXPECT_GE(bindings[4], 0);
    EXPECT_GE(bindings[5], 0);

    // The fluorescence state replaces the directly given spectra: their vector becomes empty, the
    // band count goes from 3 to 2 and the matrix set id from 0 to the last argument, 7. Each of
    // the two publications raises the revision by one.
    s.set_primitive_fluorescence_state_sided(std::vector<float>(10, 1.0f), std::vector<float>(10, 0.5f), 2,
                                             std::vector<float>(5, 100.0f), 1, std::vector<float>(5, 0.5f),
                                             std::vector<float>(5, 0.01f), 7);
    EXPECT_TRUE(s.primitive_sif_spectra().empty());
    EXPECT_EQ(s.sif_band_count(), 2);
    EXPECT_EQ(s.fluorescence_matrix_set_id(), 7);
    EXPECT_FALSE(s.sif_spectra_given_directly());
    EXPECT_EQ(s.process_state_revision(), 2u);

    // The band count is shared with the instance spectra and cleared with the primitive ones.
    s.set_instance_sif_spectra(std::vector<float>(4, 1.0f), 2);
    s.clear_primitive_sif_spectra();
    EXPECT_EQ(s.sif_band_count(), 0);
    EXPECT_EQ(s.fluorescence_matrix_set_id(), -1);
    // Starts at 1 because slot 0 belongs to the temperatures, which this test never sets.
    for (int slot = 1; slot < 6; ++slot) EXPECT_EQ(s.process_state_fields().binding_indices[slot], -1);
}

TEST(EmbreeProcessState, SifSpectraOnAnEmptySceneFailInThePublication) {
    EmbreeSceneManager s;
    // Zero primitives need zero values, so an empty vector has the right length even for 3 bands.
    // Comparing the message shows that the publication step refused it, and the band count must
    // then still be 0, not 3.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { s.set_primitive_sif_spectra({}, 3); }),
              "preassembled fluorescence source publication is incomplete");
    EXPECT_EQ(s.process_state_revision(), 0u);
    EXPECT_EQ(s.sif_band_count(), 0);
}

TEST(EmbreeProcessState, RadianceModeFollowsThermalAndSifOnlyFlags) {
    EmbreeSceneManager s;
    EXPECT_EQ(s.radiance_mode(), 0);
    s.set_sif_only_mode(true);
    // The flag set before stays in force: both flags give mode 2, thermal alone gives 1, neither
    // gives 0.
    s.set_thermal_mode(true, {10.0f});
    EXPECT_EQ(s.radiance_mode(), 2);
    s.set_sif_only_mode(false);
    EXPECT_EQ(s.radiance_mode(), 1);
    s.set_thermal_mode(false, {});
    EXPECT_EQ(s.radiance_mode(), 0);
}
