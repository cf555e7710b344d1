// The energy-balance dispatch of the Vulkan scene manager: resident mode
// (device temperatures and emissivities, results left on the device) is
// declared but not built, so every request for it is refused before any
// table is packed, and the next host-mode dispatch runs as before.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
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
using vorn::test::message_of;

namespace {

class VulkanEnergyBalance : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(shader)) << shader;
        try {
            context_ = std::make_unique<VulkanContext>(0, "");
        } catch (const std::exception& e) {
            VORN_NO_VULKAN_DEVICE(e.what());
        }
        scene_ = std::make_unique<VulkanSceneManager>(*context_, shader);
        scene_->add_material(0, 0, 0, 0, {});
        scene::SceneMesh leaf;
        leaf.vertices = {{0, 0, 0}, {0.1f, 0, 0}, {0, 0.1f, 0}};
        leaf.triangles = {{0, 1, 2}};
        scene_->add_instance(scene_->add_mesh(leaf), 0, 0, 0, 1);
        scene_->build();
    }

    // One longwave band under an isotropic sky of radiance 10, first hit only.
    static EnergyBalanceDispatch longwave() {
        EnergyBalanceDispatch d;
        d.band_type = 1;
        d.n_samples = 8;
        d.sun = {0.0f};
        d.sky = {10.0f};
        return d;
    }

    const std::string shader = vorn::test::built_shader("trace_closest.spv");
    std::unique_ptr<VulkanContext> context_;
    std::unique_ptr<VulkanSceneManager> scene_;
};

}  // namespace

TEST_F(VulkanEnergyBalance, ResidentModeIsRefusedBeforeAnyWork) {
    VulkanSceneManager& s = *scene_;
    ResidentEnergyBalanceOutputs outputs;
    std::vector<float> sunlit = {7.0f};
    const std::string not_built =
        "Vulkan energy balance resident mode (device temperature and emissivity buffers, results left on the "
        "device) is not available in this build; nothing was dispatched. No fallback was performed.";
    // Results left on the device; scene state not uploaded.
    EnergyBalanceDispatch resident = longwave();
    resident.resident_outputs = &outputs;
    EXPECT_EQ(message_of<std::runtime_error>([&] { s.dispatch_energy_balance(resident, &sunlit); }), not_built);
    EnergyBalanceDispatch no_upload = longwave();
    no_upload.upload_scene_state = false;
    EXPECT_EQ(message_of<std::runtime_error>([&] { s.dispatch_energy_balance(no_upload, &sunlit); }), not_built);
    // The two device buffers come together or not at all; a partition is host-returned only.
    Buffer temperatures;  // empty: a refused call never binds it
    EnergyBalanceDispatch one_buffer = longwave();
    one_buffer.resident_temperatures = &temperatures;
    EXPECT_EQ(message_of<std::invalid_argument>([&] { s.dispatch_energy_balance(one_buffer, &sunlit); }),
              "Vulkan resident primitive temperature and emissivity buffers are given together or not at all");
    EnergyBalanceDispatch partition = longwave();
    partition.variant = EnergyBalanceVariant::partition;
    partition.resident_outputs = &outputs;
    EXPECT_EQ(message_of<std::invalid_argument>([&] { s.dispatch_energy_balance(partition, &sunlit); }),
              "Vulkan absorption partition capture requires host-returned shortwave RadiationField transport");
    // Nothing was written: not the caller's record, not its sunlit vector.
    EXPECT_EQ(outputs.top, nullptr);
    EXPECT_EQ(outputs.temperatures, nullptr);
    EXPECT_EQ(sunlit, std::vector<float>{7.0f});

    // Host mode still runs: the whole sky above and below the lone leaf.
    const EnergyBalanceSides sides = s.dispatch_energy_balance(longwave(), nullptr);
    ASSERT_EQ(sides.top.size(), 1u);
    ASSERT_EQ(sides.bottom.size(), 1u);
    EXPECT_NEAR(sides.top[0], 10.0f * static_cast<float>(M_PI), 1e-3f);
    EXPECT_NEAR(sides.bottom[0], 10.0f * static_cast<float>(M_PI), 1e-3f);
}
