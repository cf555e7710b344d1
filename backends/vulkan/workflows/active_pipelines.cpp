/*
 * Releases the LiDAR handles from users down to what they use: pipelines, then pipeline layouts,
 * then set layouts.
 */
#include "backends/vulkan/workflows/active_pipelines.h"

#include <initializer_list>

#include "backends/vulkan/descriptor_layouts.h"
#include "backends/vulkan/pipeline_compiler.h"
#include "backends/vulkan/pipelines.h"

namespace vorn::vulkan {

void release_active_pipelines(VkDevice device, ActivePipelines& p) noexcept {
    VkPipeline* lidar[] = {&p.lidar_sampled, &p.lidar_constant, &p.lidar_direct_constant};
    for (VkPipeline* pipeline : lidar) destroy_pipelines(device, pipeline, 1);
    for (VkPipelineLayout* layout : {&p.lidar_sampled_layout, &p.lidar_constant_layout}) {
        // The handle is set to null right after its release, so a repeated call does not pass a
        // released layout.
        release_pipeline_layout(device, *layout);
        *layout = VK_NULL_HANDLE;
    }
    for (VkDescriptorSetLayout* layout : {&p.lidar_sampled_set_layout, &p.lidar_constant_set_layout}) {
        destroy_set_layout(device, *layout);
    }
}

}  // namespace vorn::vulkan
