// The LiDAR pipeline family of a scene manager: the slot and layout class
// each variant lands in, the refusal of a direct-only shader without the
// constant profile (which makes nothing), the reuse of the constant layouts,
// and the release of the active pipelines, which a second call finds empty.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "backends/vulkan/context.h"
#include "backends/vulkan/pipelines.h"
#include "backends/vulkan/scene_manager.h"
#include "backends/vulkan/workflows/active_pipelines.h"
#include "backends/vulkan/workflows/lidar.h"
#include "tests/native/test_support.h"
#include "tests/native/vulkan/test_device.h"

using namespace vorn::vulkan;
using vorn::test::message_of;

namespace {

std::unique_ptr<VulkanContext> open_device() {
    return std::make_unique<VulkanContext>(0, "");
}

}  // namespace

TEST(VulkanLidarPipelines, EachVariantLandsInItsSlotAndLayoutClass) {
    std::unique_ptr<VulkanContext> ctx;
    try {
        ctx = open_device();
    } catch (const std::exception& e) {
        VORN_NO_VULKAN_DEVICE(e.what());
    }
    VulkanSceneManager scene(*ctx, vorn::test::built_shader("trace_closest.spv"));
    const ActivePipelines& p = scene.active_pipelines();
    // The direct-only shader on the general layout is refused before anything is made.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { ensure_lidar_pipeline(scene, false, true); }),
              "Vulkan direct-only LiDAR requires the constant Field profile");
    for (const auto handle : {p.lidar_constant_set_layout, p.lidar_sampled_set_layout}) EXPECT_EQ(handle, VK_NULL_HANDLE);
    for (const auto handle : {p.lidar_constant_layout, p.lidar_sampled_layout}) EXPECT_EQ(handle, VK_NULL_HANDLE);
    for (const auto handle : {p.lidar_constant, p.lidar_direct_constant, p.lidar_sampled})
        EXPECT_EQ(handle, VK_NULL_HANDLE);

    // The constant waveform shader makes the constant layouts and nothing of the general family.
    ensure_lidar_pipeline(scene, true, false);
    ASSERT_NE(p.lidar_constant, VK_NULL_HANDLE);
    ASSERT_NE(p.lidar_constant_layout, VK_NULL_HANDLE);
    ASSERT_NE(p.lidar_constant_set_layout, VK_NULL_HANDLE);
    EXPECT_EQ(p.lidar_direct_constant, VK_NULL_HANDLE);
    EXPECT_EQ(p.lidar_sampled, VK_NULL_HANDLE);
    EXPECT_EQ(p.lidar_sampled_layout, VK_NULL_HANDLE);
    const VkPipeline constant = p.lidar_constant;
    const VkPipelineLayout constant_layout = p.lidar_constant_layout;
    const VkDescriptorSetLayout constant_set_layout = p.lidar_constant_set_layout;

    // The direct shader adds only its pipeline: the constant layouts are
    // reused, and a second call for a made variant changes nothing.
    ensure_lidar_pipeline(scene, true, true);
    ensure_lidar_pipeline(scene, true, false);
    ASSERT_NE(p.lidar_direct_constant, VK_NULL_HANDLE);
    EXPECT_NE(p.lidar_direct_constant, constant);
    EXPECT_EQ(p.lidar_constant, constant);
    EXPECT_EQ(p.lidar_constant_layout, constant_layout);
    EXPECT_EQ(p.lidar_constant_set_layout, constant_set_layout);
    EXPECT_EQ(p.lidar_sampled, VK_NULL_HANDLE);

    // The general shader gets the 23-binding layout class of its own.
    ensure_lidar_pipeline(scene, false, false);
    ASSERT_NE(p.lidar_sampled, VK_NULL_HANDLE);
    ASSERT_NE(p.lidar_sampled_layout, VK_NULL_HANDLE);
    ASSERT_NE(p.lidar_sampled_set_layout, VK_NULL_HANDLE);
    EXPECT_NE(p.lidar_sampled_layout, constant_layout);
    EXPECT_NE(p.lidar_sampled_set_layout, constant_set_layout);
    EXPECT_EQ(p.lidar_constant, constant);
    EXPECT_EQ(p.lidar_constant_layout, constant_layout);
}

TEST(VulkanLidarPipelines, ReleaseClearsEveryHandleAndIsANoOpTwice) {
    std::unique_ptr<VulkanContext> ctx;
    try {
        ctx = open_device();
    } catch (const std::exception& e) {
        VORN_NO_VULKAN_DEVICE(e.what());
    }
    ActivePipelines p;
    p.lidar_constant_set_layout = create_scene_set_layout(ctx->device, 17, "lidar");
    p.lidar_constant_layout =
        create_pipeline_layout(ctx->device, p.lidar_constant_set_layout, sizeof(LidarPushConstants), "lidar");
    p.lidar_constant = create_compute_pipeline(ctx->device, ctx->pipeline_cache,
                                               vorn::test::built_shader("time_resolved_active_constant.spv"),
                                               p.lidar_constant_layout, "main", "lidar");
    p.lidar_sampled_set_layout = create_scene_set_layout(ctx->device, 23, "lidar");
    release_active_pipelines(ctx->device, p);
    EXPECT_EQ(p.lidar_constant, VK_NULL_HANDLE);
    EXPECT_EQ(p.lidar_constant_layout, VK_NULL_HANDLE);
    EXPECT_EQ(p.lidar_constant_set_layout, VK_NULL_HANDLE);
    EXPECT_EQ(p.lidar_sampled_set_layout, VK_NULL_HANDLE);
    release_active_pipelines(ctx->device, p);  // nothing left: no double destroy
    EXPECT_EQ(p.lidar_direct_constant, VK_NULL_HANDLE);
}
