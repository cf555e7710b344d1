// The bare ray-query rate of a Vulkan device on a scene manager's own
// top-level structure: the baseline of the Vulkan benchmarks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "backends/vulkan/context.h"
#include "backends/vulkan/descriptor_layouts.h"
#include "backends/vulkan/pipelines.h"
#include "backends/vulkan/scene_manager.h"
#include "backends/vulkan/workflows/frame.h"
#include "bench/canopy_scene.h"

namespace vorn::bench {

// Closest-hit ray queries per second of the bare shader `shader`
// (shaders/ray_query_rate.comp): `invocations` invocations of
// `per_invocation` random rays each in and above the bench cell, against the
// scene manager's own top-level structure, in one submission.
inline double bare_ray_query_rate(vulkan::VulkanContext& ctx, const vulkan::VulkanSceneManager& s,
                                  const std::string& shader, std::uint32_t invocations, std::uint32_t per_invocation,
                                  std::uint32_t& hits) {
    using namespace vulkan;
    // The position in this array is also the binding number: the write loop below puts types[i] at
    // binding i, so the structure sits at 0 and the hit counter at 1.
    const VkDescriptorType types[2] = {VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER};
    const VkDescriptorSetLayout set_layout = create_descriptor_set_layout(ctx.device, types, 2);
    // The 8 bytes are the push block below, one 32-bit integer and one float; the two sizes have
    // to change together.
    const VkPipelineLayout layout = create_pipeline_layout(ctx.device, set_layout, 8);
    const VkPipeline pipeline = create_compute_pipeline(ctx.device, ctx.pipeline_cache, shader, layout);
    std::unique_ptr<Buffer> counter;
    Buffer& c = grow_host_storage_buffer(ctx, counter, 4, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    // The counter starts from zero on the device, and the same variable later receives the count
    // read back.
    hits = 0;
    c.upload(&hits, 4, 0);
    double seconds = 0;
    {
        // This block ends the descriptor set's lifetime before the layout it was made with is
        // destroyed below.
        PerCallDescriptorSet set(ctx.device, set_layout, "bench");
        VkAccelerationStructureKHR tlas = s.top_level_structure();
        VkWriteDescriptorSetAccelerationStructureKHR as{};
        as.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_ACCELERATION_STRUCTURE_KHR;
        as.accelerationStructureCount = 1;
        as.pAccelerationStructures = &tlas;
        VkDescriptorBufferInfo info{c.handle(), 0, VK_WHOLE_SIZE};
        VkWriteDescriptorSet writes[2]{};
        for (std::uint32_t i = 0; i < 2; ++i) {
            writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            writes[i].dstSet = set.set();
            writes[i].dstBinding = i;
            writes[i].descriptorCount = 1;
            writes[i].descriptorType = types[i];
        }
        // An acceleration structure has no pointer field in VkWriteDescriptorSet, so its handle
        // travels through the pNext chain. The structures pointed to here, and tlas behind them,
        // must stay alive until the update call.
        writes[0].pNext = &as;
        writes[1].pBufferInfo = &info;
        vkUpdateDescriptorSets(ctx.device, 2, writes, 0, nullptr);
        struct {
            std::uint32_t rays;
            float cell;
        } push{per_invocation, kCell};
        const VkDescriptorSet ds = set.set();
        // The clock covers command recording and the submission call; pipeline creation,
        // descriptor writes and the counter's readback stay outside it.
        const auto start = std::chrono::steady_clock::now();
        ctx.submit_immediate([&](VkCommandBuffer cmd) {
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
            vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &ds, 0, nullptr);
            vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof push, &push);
            // Rounds up to whole groups of 64: 100 invocations give 163 / 64 = 2 groups.
            vkCmdDispatch(cmd, (invocations + 63) / 64, 1, 1);
            barrier_b6(cmd);
        });
        seconds = seconds_since(start);
        c.download(&hits, 4, 0);
    }
    vkDestroyPipeline(ctx.device, pipeline, nullptr);
    vkDestroyPipelineLayout(ctx.device, layout, nullptr);
    VkDescriptorSetLayout made = set_layout;
    destroy_set_layout(ctx.device, made);
    // The rate counts the rounded-up invocations, not those asked for: 100 become 128, which at
    // 1000 rays each makes 128000 rays. Converting to double before multiplying keeps a large ray
    // total from wrapping at 32 bits.
    const std::uint32_t launched = (invocations + 63) / 64 * 64;
    return double(launched) * per_invocation / seconds;
}

}  // namespace vorn::bench
