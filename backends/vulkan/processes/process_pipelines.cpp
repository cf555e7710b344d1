#include "backends/vulkan/processes/process_pipelines.h"

#include "backends/vulkan/context.h"
#include "backends/vulkan/workflows/frame.h"

namespace vorn::vulkan {

void ensure_storage_pipeline(VulkanContext& context, ComputePipelineBundle& bundle, const std::string& path,
                             std::uint32_t bindings, std::uint32_t push_bytes, const std::string& family) {
    VkDevice device = context.device;
    if (bundle.set_layout == VK_NULL_HANDLE) {
        const std::vector<VkDescriptorType> types(bindings, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
        bundle.set_layout = create_descriptor_set_layout(device, types.data(), bindings, family);
    }
    if (bundle.pipeline_layout == VK_NULL_HANDLE)
        bundle.pipeline_layout = create_pipeline_layout(device, bundle.set_layout, push_bytes, family);
    if (bundle.pipeline == VK_NULL_HANDLE)
        bundle.pipeline =
            create_compute_pipeline(device, context.pipeline_cache, path, bundle.pipeline_layout, "main", family);
}

Buffer make_process_buffer(VulkanContext& context, VkDeviceSize bytes) {
    const MemoryProfile memory = memory_profile(MemoryClass::HostStorage);
    return Buffer(context, bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, memory.required, memory.preferred);
}

void write_storage_descriptors(VkDevice device, VkDescriptorSet set, const std::vector<const Buffer*>& buffers) {
    const std::size_t n = buffers.size();
    std::vector<VkDescriptorBufferInfo> infos(n);
    std::vector<VkWriteDescriptorSet> writes(n);
    for (std::size_t i = 0; i < n; ++i) {
        infos[i] = {buffers[i]->handle(), 0, buffers[i]->size()};
        VkWriteDescriptorSet& w = writes[i];
        w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w.dstSet = set;
        w.dstBinding = static_cast<std::uint32_t>(i);
        w.descriptorCount = 1;
        w.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        w.pBufferInfo = &infos[i];
    }
    vkUpdateDescriptorSets(device, static_cast<std::uint32_t>(n), writes.data(), 0, nullptr);
}

void submit_process_dispatch(VulkanContext& context, const ComputePipelineBundle& bundle, VkDescriptorSet set,
                             const void* push, std::uint32_t push_bytes, std::uint64_t groups, const char* what) {
    const GroupCount count = split_dispatch(groups, context.limits.max_compute_work_group_count, what);
    context.submit_immediate([&](VkCommandBuffer cmd) {
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, bundle.pipeline);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, bundle.pipeline_layout, 0, 1, &set, 0, nullptr);
        vkCmdPushConstants(cmd, bundle.pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, push_bytes, push);
        vkCmdDispatch(cmd, count[0], count[1], count[2]);
        barrier_compute_to_host(cmd);
    });
}

}  // namespace vorn::vulkan
