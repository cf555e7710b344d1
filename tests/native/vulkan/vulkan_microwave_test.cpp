// The microwave wavefront's frame: the grow-only host buffers and the set
// that keeps them between runs, the device limits it is checked against
// before any buffer grows, and its pipeline's release.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/vulkan/context.h"
#include "backends/vulkan/scene_manager.h"
#include "backends/vulkan/workflows/frame.h"
#include "backends/vulkan/workflows/microwave.h"
#include "tests/native/test_support.h"
#include "tests/native/vulkan/test_device.h"

using namespace vorn::vulkan;
using vorn::test::message_of;

class VulkanMicrowave : public ::testing::Test {
protected:
    void SetUp() override {
        try {
            ctx = std::make_unique<VulkanContext>(0, "");
        } catch (const std::exception& e) {
            VORN_NO_VULKAN_DEVICE(e.what());
        }
    }

    // A soil plane at z = 0 (material 0).
    std::unique_ptr<VulkanSceneManager> soil_plane() {
        auto scene = std::make_unique<VulkanSceneManager>(*ctx, vorn::test::built_shader("trace_closest.spv"));
        vorn::scene::SceneMesh quad;
        quad.vertices = {{-10, -10, 0}, {10, -10, 0}, {10, 10, 0}, {-10, 10, 0}};
        quad.triangles = {{0, 1, 2}, {0, 2, 3}};
        scene->add_mesh(quad);
        scene->add_instance(0, 0, 0, 0, 1);
        scene->build();
        return scene;
    }

    // Nadir rays onto the plane, one soil of constant response, one trunk.
    static MicrowaveRequest request(std::size_t rays) {
        MicrowaveRequest r;
        r.active_mode = true;
        r.max_depth = 1;
        r.air_temperature = 290.0f;
        r.soil_count = 1;
        r.trunk_count = 1;
        r.response_table_size = 2;
        for (std::size_t i = 0; i < rays; ++i) {
            const float x = -5.0f + 10.0f * static_cast<float>(i) / static_cast<float>(rays);
            r.origins.insert(r.origins.end(), {x, 0.5f, 3.0f, 1.0f});
            r.directions.insert(r.directions.end(), {0.0f, 0.0f, -1.0f, 0.0f});
        }
        r.material_map = {0};
        r.passive_soil_table.assign(8, 0.5f);
        r.active_soil_table = {1, 2, 3, 4, 1, 2, 3, 4};
        r.smooth_soil_table.assign(4, 0.0f);
        r.dihedral_ground_table.assign(4, 0.0f);
        // radius, length, wood moisture, temperature, axis, unused
        r.trunk_parameters = {0.2f, 8.0f, 0.5f, 290.0f, 0.0f, 0.0f, 1.0f, 0.0f};
        r.trunk_response_table.assign(8, 0.0f);
        r.trunk_dihedral_scattering.assign(static_cast<std::size_t>(kTrunkDihedralValues), 0.0f);
        r.lut_info.assign(8, 0u);
        return r;
    }

    std::unique_ptr<VulkanContext> ctx;
};

TEST_F(VulkanMicrowave, HostBuffersGrowByDoublingAndNeverShrink) {
    std::unique_ptr<Buffer> slot;
    struct Step {
        VkDeviceSize request, capacity;
    };
    const Step steps[] = {{4, 256}, {256, 256}, {257, 512}, {100, 512}, {1500, 2048}, {2048, 2048}};
    for (const Step& s : steps) {
        // The old buffer is released when the slot grows: keep its size, not a read through it.
        const Buffer* before = slot.get();
        const VkDeviceSize before_size = before != nullptr ? before->size() : 0;
        Buffer& b = grow_host_buffer(*ctx, slot, s.request);
        EXPECT_EQ(b.size(), s.capacity) << s.request;
        if (before != nullptr && before_size >= s.request) {
            EXPECT_EQ(&b, before) << "kept for " << s.request;
        }
        const VkMemoryPropertyFlags host = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        EXPECT_EQ(b.memory_flags() & host, host);
    }
    // Nothing beyond host-visible coherent memory is asked for.
    EXPECT_EQ(memory_profile(MemoryClass::HostPlain).preferred, 0u);
}

TEST_F(VulkanMicrowave, DeviceLimitsAreCheckedBeforeAnyBufferGrows) {
    auto scene = soil_plane();
    const MicrowaveRequest r = request(100);
    // The trunk dihedral table (526,336 bytes per trunk) past what one
    // descriptor can address: refused, naming it, with no buffer made.
    ctx->limits.max_storage_buffer_range = 526335;
    EXPECT_NE(message_of<std::length_error>([&] { scene->run_microwave_wavefront(r); })
                  .find("microwave trunk dihedral scattering needs a storage buffer of 526336 bytes"),
              std::string::npos);
    EXPECT_FALSE(scene->microwave_buffers_made());
    ctx->limits.max_storage_buffer_range = 526336;
    // 100 rays need 2 groups, the device holds 1 x 1.
    std::uint32_t* groups = ctx->limits.max_compute_work_group_count;
    const std::uint32_t held[2] = {groups[0], groups[1]};
    groups[0] = groups[1] = 1;
    EXPECT_NE(message_of<std::length_error>([&] { scene->run_microwave_wavefront(r); })
                  .find("microwave wavefront needs 2 work groups"),
              std::string::npos);
    EXPECT_FALSE(scene->microwave_buffers_made());
    groups[0] = held[0];
    groups[1] = held[1];
    const std::vector<float> values = scene->run_microwave_wavefront(r);
    ASSERT_EQ(values.size(), 400u);
    for (std::size_t i = 0; i < 100; ++i) {
        for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(values[4 * i + k], static_cast<float>(k + 1)) << i;
    }
    EXPECT_TRUE(scene->microwave_buffers_made());
}

TEST_F(VulkanMicrowave, ReleasedPipelineIsMadeAgainOnTheNextRun) {
    auto scene = soil_plane();
    const MicrowaveRequest r = request(3);
    const std::vector<float> first = scene->run_microwave_wavefront(r);
    scene->release_microwave_pipeline();
    scene->release_microwave_pipeline();  // nothing left to release
    EXPECT_EQ(scene->run_microwave_wavefront(r), first);
}

TEST_F(VulkanMicrowave, RunsKeepTheirBuffersAndGrowOnlyTheSlotsThatNeedIt) {
    auto scene = soil_plane();
    const auto buffers = [&] {
        std::vector<const Buffer*> held;
        for (const auto& slot : scene->microwave_buffers()->slots) held.push_back(slot.get());
        return held;
    };
    MicrowaveRequest r = request(200);
    const std::vector<float> first = scene->run_microwave_wavefront(r);
    const std::vector<const Buffer*> made = buffers();
    for (const Buffer* b : made) EXPECT_NE(b, nullptr);
    // Fewer rays: every buffer is kept, and the values are the same rays'.
    const std::vector<float> fewer = scene->run_microwave_wavefront(request(50));
    EXPECT_EQ(buffers(), made);
    EXPECT_EQ(std::vector<float>(first.begin(), first.begin() + 4), std::vector<float>(fewer.begin(), fewer.begin() + 4));
    // A longer Mueller table (slot 14, 256 bytes so far): that slot alone grows.
    r.mueller_lut.assign(100, 0.0f);
    scene->run_microwave_wavefront(r);
    const std::vector<const Buffer*> grown = buffers();
    for (std::size_t s = 0; s < MicrowaveBufferSet::kSlots; ++s) {
        if (s == 14) {
            EXPECT_NE(grown[s], made[s]);
        } else {
            EXPECT_EQ(grown[s], made[s]) << "slot " << s;
        }
    }
}
