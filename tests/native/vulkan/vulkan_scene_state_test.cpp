// Per-primitive and per-instance state of the Vulkan scene manager: counts,
// revisions, process StateField publication, modes and table preparation.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/vulkan/context.h"
#include "backends/vulkan/scene_manager.h"
#include "tests/native/test_support.h"
#include "tests/native/vulkan/test_device.h"

using namespace vorn;
using namespace vorn::vulkan;

namespace {

using vorn::test::message_of;

// Members are destroyed in reverse order, so the scene goes before the context it was built on;
// keep the context declared first.
class VulkanSceneState : public ::testing::Test {
protected:
    void SetUp() override {
        try {
            context_ = std::make_unique<VulkanContext>(0, "");
        } catch (const std::exception& e) {
            VORN_NO_VULKAN_DEVICE(e.what());
        }
        // No test here builds or traces the scene, and its construction must succeed with a path
        // that names no real shader.
        scene_ = std::make_unique<VulkanSceneManager>(*context_, "unused.spv");
        scene::SceneMesh quad;
        quad.vertices = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
        // Two triangles, so every instance of this mesh adds two primitives; the array sizes in
        // the tests follow from that.
        quad.triangles = {{0, 1, 2}, {0, 2, 3}};
        scene_->add_mesh(quad);
    }
    std::unique_ptr<VulkanContext> context_;
    std::unique_ptr<VulkanSceneManager> scene_;
};

}  // namespace

// Follows one scene through a chain of changes, where every expected revision depends on the steps
// before it.
TEST_F(VulkanSceneState, TemperaturesFollowThePrimitiveCountAndPublish) {
    VulkanSceneManager& s = *scene_;
    EXPECT_EQ(s.n_primitives(), 0);  // no instance yet
    // An empty list matches a count of zero, so it is accepted and still counts as a publication:
    // the revision becomes 1.
    s.set_primitive_temperatures({});
    EXPECT_EQ(s.state_revision(), 1u);
    s.add_instance(0, 0, 0, 0, 1);
    // Two instances of two triangles make four primitives, so the list of two below is refused and
    // the list of four accepted.
    s.add_instance(0, 2, 0, 0, 1);
    EXPECT_EQ(message_of<std::invalid_argument>([&] {
                  s.set_primitive_temperatures({300, 301});
              }),
              "Vulkan primitive temperature count must equal n_primitives()");
    s.set_primitive_temperatures({300, 301, 302, 303});
    // Only 2, not 3: the refused call in between did not advance the revision.
    EXPECT_EQ(s.state_revision(), 2u);
    EXPECT_TRUE(s.process_state_fields().slots[0].present);

    // A refused publication changes nothing.
    const float inf = std::numeric_limits<float>::infinity();
    // The count is right and one value is infinite. The whole list is turned down, including its
    // finite entries; the exception type is left open.
    EXPECT_ANY_THROW(s.set_primitive_temperatures({300, inf, 302, 303}));
    EXPECT_EQ(s.state_revision(), 2u);
    EXPECT_EQ(s.primitive_temperatures(), (std::vector<float>{300, 301, 302, 303}));

    // The temperature slot becomes a StateField-backed Property field.
    const std::uint64_t revision = s.prepare_optical_tables();
    EXPECT_EQ(revision, 2u);
    const std::int32_t index = s.process_binding_indices()[0];
    // The index is signed and a negative one means no field, so it must be checked before the cast
    // to an unsigned index below.
    ASSERT_GE(index, 0);
    EXPECT_EQ(s.content().closures.property_fields.at(static_cast<std::size_t>(index)).source, scene::kFieldStateField);
    // Preparing again without a change returns the same revision.
    EXPECT_EQ(s.prepare_optical_tables(), revision);

    s.clear_primitive_temperatures();
    // Clearing counts as a change of state too, so the revision moves on instead of going back.
    EXPECT_EQ(s.state_revision(), 3u);
    EXPECT_FALSE(s.process_state_fields().slots[0].present);
    EXPECT_TRUE(s.primitive_temperatures().empty());
    EXPECT_EQ(message_of<std::invalid_argument>([&] { s.set_primitive_emissivities({1}); }),
              "Vulkan primitive emissivity count must equal n_primitives()");
    s.set_primitive_emissivities({0.9f, 0.9f, 0.9f, 0.9f});
    // Emissivities obey the same count rule as temperatures, but setting them does not advance the
    // state revision.
    EXPECT_EQ(s.state_revision(), 3u);
}

TEST_F(VulkanSceneState, FluorescenceSources) {
    VulkanSceneManager& s = *scene_;
    // One instance gives two primitives, so two bands need 2 x 2 = 4 values per side.
    s.add_instance(0, 0, 0, 0, 1);
    // The empty list comes with a band count of zero, and the message shows that the band count is
    // what gets reported.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { s.set_primitive_sif_spectra({}, 0); }),
              "Vulkan SIF band count must be positive");
    EXPECT_EQ(message_of<std::invalid_argument>([&] {
                  // Three values where four are needed. The one-sided setter reports the same size
                  // rule as the sided one.
                  s.set_primitive_sif_spectra({1, 2, 3}, 2);
              }),
              "Vulkan sided primitive SIF spectra must each equal bands * n_primitives()");
    EXPECT_EQ(s.state_revision(), 0u);
    s.set_primitive_sif_spectra_sided({1, 2, 3, 4}, {5, 6, 7, 8}, 2);
    // The two sides are stored one after the other, the whole first argument and then the whole
    // second.
    EXPECT_EQ(s.primitive_sif_spectra(), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(s.sif_band_count(), 2);
    EXPECT_EQ(s.fluorescence_matrix_set(), 0);
    EXPECT_TRUE(s.primitive_sif_spectra_present());
    EXPECT_TRUE(s.process_state_fields().slots[4].present && s.process_state_fields().slots[5].present);
    // Both sides fill a slot each, yet they are published together as one revision.
    EXPECT_EQ(s.state_revision(), 1u);
    s.clear_primitive_sif_spectra();
    // -1 stands for no matrix set, since 0 is what a scene with spectra reports.
    EXPECT_EQ(s.fluorescence_matrix_set(), -1);
    EXPECT_EQ(s.sif_band_count(), 0);
    EXPECT_FALSE(s.process_state_fields().slots[4].present);
    EXPECT_EQ(s.state_revision(), 2u);
}

// The mode is worked out from two switches that are remembered separately. SIF-only gives 2 and
// hides thermal, even when thermal is switched on later; turning SIF-only off uncovers the thermal
// mode 1, and with both off it is 0.
TEST_F(VulkanSceneState, RadianceModes) {
    VulkanSceneManager& s = *scene_;
    s.set_sif_only_mode(true);
    s.set_thermal_mode(true, {10.0f});
    EXPECT_EQ(s.content().radiance_mode, 2);
    s.set_sif_only_mode(false);
    EXPECT_EQ(s.content().radiance_mode, 1);
    s.set_thermal_mode(false, {});
    EXPECT_EQ(s.content().radiance_mode, 0);
    EXPECT_TRUE(s.material_tables_dirty());
}

TEST_F(VulkanSceneState, InstanceStateSizes) {
    VulkanSceneManager& s = *scene_;
    s.add_instance(0, 0, 0, 0, 1);
    s.add_instance(0, 0, 0, 1, 1);
    EXPECT_EQ(message_of<std::invalid_argument>([&] {
                  // Only the third array is short, so a check of the first array alone would let
                  // this through.
                  s.set_instance_turbid_thermal_state({1, 2}, {1, 2}, {1}, {1, 2});
              }),
              "Vulkan instance turbid thermal state: every array length must equal num_instances()");
    EXPECT_EQ(message_of<std::invalid_argument>([&] {
                  s.set_instance_sif_spectra({1, 2}, 0);
              }),
              "Vulkan instance SIF band count must be positive");
    EXPECT_EQ(message_of<std::invalid_argument>([&] {
                  // Two bands for two instances need four values.
                  s.set_instance_sif_spectra({1, 2, 3}, 2);
              }),
              "Vulkan instance SIF spectrum size must equal bands * num_instances()");

    // Two instances, one band, stride 2, 1 x 2 orientation bins: O = 2.
    auto valid = [] {
        VulkanSceneManager::InstanceSifSourceFields f;
        f.n_sif_bands = 1;
        f.spatial_cell_stride = 2;
        f.orientation_theta_bins = 1;
        f.orientation_phi_bins = 2;
        // Spatial spectra need instances x bands x stride = 2 x 1 x 2 = 4 values; orientation
        // spectra need instances x bands x O, also 4.
        f.spatial_spectra.assign(4, 0.0f);
        f.orientation_spectra.assign(4, 0.0f);
        // The joint tables carry both the stride and the orientation bins: 2 x 1 x 2 x 2 = 8.
        f.joint_spectra.assign(8, 0.0f);
        f.direct_joint_spectra.assign(8, 0.0f);
        // Bounds and grid dimensions hold three values per instance, so 6 for two instances.
        f.bounds_min.assign(6, 0.0f);
        f.bounds_max.assign(6, 1.0f);
        f.grid_dims.assign(6, 1);
        return f;
    };
    struct Case {
        std::function<void(VulkanSceneManager::InstanceSifSourceFields&)> change;
        const char* message;
    };
    // Each change breaks one rule of an otherwise valid set. Zero bins would also make the
    // orientation arrays the wrong length, so the first message shows that dimensions are checked
    // before sizes. The orientation case is too long rather than too short, because sizes must
    // match exactly.
    const std::vector<Case> cases = {
        {[](auto& f) { f.orientation_phi_bins = 0; }, "Vulkan instance SIF source fields: dimensions must be positive"},
        {[](auto& f) { f.spatial_spectra.pop_back(); }, "Vulkan instance SIF spatial spectra size mismatch"},
        {[](auto& f) { f.orientation_spectra.push_back(0); }, "Vulkan instance SIF orientation spectra size mismatch"},
        {[](auto& f) { f.joint_spectra.pop_back(); }, "Vulkan instance SIF joint spectra size mismatch"},
        {[](auto& f) { f.direct_joint_spectra.pop_back(); }, "Vulkan instance SIF direct joint spectra size mismatch"},
        {[](auto& f) { f.grid_dims.pop_back(); }, "Vulkan instance SIF bounds / grid dims size mismatch"},
    };
    for (const Case& c : cases) {
        // A new valid set for every case, so an earlier change cannot be the one that triggers the
        // message.
        auto f = valid();
        c.change(f);
        EXPECT_EQ(message_of<std::invalid_argument>([&] { s.set_instance_sif_source_fields(f); }), c.message);
    }
    s.set_instance_sif_source_fields(valid());
    // The band count now comes from the accepted source fields; the refused attempts before it do
    // not stand in the way.
    EXPECT_EQ(s.sif_band_count(), 1);
    EXPECT_EQ(s.instance_sif_source_fields().spatial_cell_stride, 2);
}
