// The Vulkan physiology workspace: its buffer shapes, the per-element
// constants kept from its first solve, the refusals of another shape or
// mode, and that every solve equals the element text the host runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "backends/vulkan/context.h"
#include "backends/vulkan/processes/plant_processes.h"
#include "backends/vulkan/scene_manager.h"
#include "core/processes/physiology_elements.h"
#include "tests/native/plant_request_fixtures.h"
#include "tests/native/test_support.h"
#include "tests/native/vulkan/device_fixture.h"

using namespace vorn;
using namespace vorn::vulkan;
using vorn::test::message_of;

namespace {

// Adds a scene to the device fixture, because the physiology pipeline is obtained through a scene
// manager. Tests make their own workspace, since its shape is fixed at construction.
class VulkanPhysiology : public vorn::test::VulkanDeviceTest {
protected:
    void SetUp() override {
        VulkanDeviceTest::SetUp();
        // A return inside the base SetUp leaves only that function, so this one has to ask whether
        // a device was opened before it dereferences the context.
        if (!opened()) return;
        scene_ = std::make_unique<VulkanSceneManager>(*context_, shader);
    }
    // The second count is the total length of buffer 0, not a per-element number: 5 elements with
    // 3 values each need 15.
    std::unique_ptr<PhysiologyWorkspace> workspace(std::uint64_t n, std::uint64_t apar) {
        return std::make_unique<PhysiologyWorkspace>(*context_, physiology_pipeline(*scene_), n, apar);
    }
    std::unique_ptr<VulkanSceneManager> scene_;
};

// The expected values are solved again on the host, element by element, from the same request.
// Temperature and latent heat are compared only with the energy balance on, because their vectors
// are empty otherwise.
void expect_element_text(const PhysiologyRequest& r, const PhysiologyResult& got) {
    for (int i = 0; i < r.n_elements; ++i) {
        const PhysiologyElementOutputs e = solve_physiology_element(request_physiology_arrays(r), i);
        // The tolerance is absolute near zero and relative for large values: an expected 20 allows
        // a difference of 0.0021.
        EXPECT_NEAR(got.an[i], e.an, 1e-4f * (1.0f + std::abs(e.an))) << i;
        EXPECT_NEAR(got.gs[i], e.gs, 1e-4f * (1.0f + std::abs(e.gs))) << i;
        EXPECT_EQ(got.converged[i], e.converged) << i;
        if (r.dynamic_energy_balance != 0) {
            EXPECT_NEAR(got.temperature[i], e.temperature, 1e-4f * e.temperature) << i;
            EXPECT_NEAR(got.latent_heat[i], e.latent_heat, 1e-4f * (1.0f + std::abs(e.latent_heat))) << i;
        }
    }
}

TEST_F(VulkanPhysiology, BuffersHaveTheRequestShape) {
    const auto w = workspace(5, 15);
    // Four bytes per value: 60 bytes for buffer 0 and 20 for each of the others.
    EXPECT_EQ(w->buffer(0).size(), 15u * 4);
    for (std::uint32_t b = 1; b < PhysiologyWorkspace::kBindings; ++b) EXPECT_EQ(w->buffer(b).size(), 5u * 4) << b;
    EXPECT_FALSE(w->inputs_uploaded());
}

TEST_F(VulkanPhysiology, WorkspaceKeepsItsFirstConstantsAndMode) {
    test::PhysiologyFixture f(5, 3);
    const auto w = workspace(5, 15);
    PhysiologyResult first;
    run_physiology_solver(*w, first, f.r);
    ASSERT_EQ(first.an.size(), 5u);
    EXPECT_TRUE(first.temperature.empty() && first.net_radiation.empty() && first.latent_heat.empty());
    expect_element_text(f.r, first);
    // Without the energy balance its buffers hold zeros.
    std::vector<float> env(5, 1.0f);
    // The vector starts at ones, so the zeros found afterwards must have come from the device.
    w->buffer(17).download(env.data(), 20);
    EXPECT_EQ(env, std::vector<float>(5, 0.0f));

    // The constants of the first solve stay: new CO2 changes nothing.
    for (float& c : f.co2) c *= 2.0f;
    PhysiologyResult second;
    run_physiology_solver(*w, second, f.r);
    // Exact equality is intended: the second solve has to work from the same constants as the
    // first.
    EXPECT_EQ(second.an, first.an);
    EXPECT_EQ(second.ci, first.ci);

    // Four elements against a workspace made for five.
    test::PhysiologyFixture other(4, 3);
    PhysiologyResult r;
    EXPECT_EQ(message_of([&] { run_physiology_solver(*w, r, other.r); }),
              "physiology workspace shape does not match request");
    f.energy_balance();
    EXPECT_EQ(message_of([&] { run_physiology_solver(*w, r, f.r); }),
              "physiology workspace cannot change energy-balance mode");
    // The same result object went through both refusals, so its being empty shows that neither
    // wrote any output.
    EXPECT_TRUE(r.an.empty());
}

TEST_F(VulkanPhysiology, EnergyBalanceModeReadsBackWhatIsAskedFor) {
    test::PhysiologyFixture f(6, 1);
    // Has to come before the first solve, which fixes the mode of the workspace.
    f.energy_balance();
    const auto w = workspace(6, 6);
    PhysiologyResult full;
    run_physiology_solver(*w, full, f.r);
    ASSERT_EQ(full.latent_heat.size(), 6u);
    expect_element_text(f.r, full);

    // The output choice may change between solves, unlike the mode. Temperature and convergence
    // still come back; the other outputs checked here stay empty.
    f.r.fill_outputs = 0;
    PhysiologyResult lean;
    run_physiology_solver(*w, lean, f.r);
    EXPECT_EQ(lean.temperature, full.temperature);
    EXPECT_EQ(lean.converged, full.converged);
    EXPECT_TRUE(lean.an.empty() && lean.net_radiation.empty() && lean.latent_heat.empty());
}

}  // namespace
