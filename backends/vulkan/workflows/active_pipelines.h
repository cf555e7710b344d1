// The LiDAR pipelines a scene manager keeps for its life, and their release.
#pragma once

#include <vulkan/vulkan.h>

namespace vorn::vulkan {

struct ActivePipelines {
    // LiDAR: three variants over two layout classes. The sampled layout
    // (23 bindings) serves the general shader, the constant layout (17
    // bindings) the two constant shaders.
    VkPipeline lidar_sampled = VK_NULL_HANDLE;
    VkPipeline lidar_constant = VK_NULL_HANDLE;
    VkPipeline lidar_direct_constant = VK_NULL_HANDLE;
    VkPipelineLayout lidar_sampled_layout = VK_NULL_HANDLE;
    VkPipelineLayout lidar_constant_layout = VK_NULL_HANDLE;
    VkDescriptorSetLayout lidar_sampled_set_layout = VK_NULL_HANDLE;
    VkDescriptorSetLayout lidar_constant_set_layout = VK_NULL_HANDLE;

    // The microwave pipeline is the scene manager's microwave bundle,
    // released by release_microwave_pipeline just before these.
};

// Destroys every pipeline, then the pipeline layouts, then the set layouts,
// clearing each handle: a second call does nothing.
void release_active_pipelines(VkDevice device, ActivePipelines& p) noexcept;

}  // namespace vorn::vulkan
