/*
 * Wraps the Vulkan calls that take a compute shader over storage buffers from layouts to a
 * recorded dispatch. The set layout comes first, since both the pipeline layout and the descriptor
 * set are made from it; the pipeline then needs the pipeline layout, and the set must be written
 * before the dispatch is recorded. Both layout creators also record what they made, and undo the
 * creation if that recording throws.
 */
#include "backends/vulkan/transient_compute.h"

#include "backends/vulkan/descriptor_layouts.h"
#include "backends/vulkan/pipeline_compiler.h"

namespace vorn::vulkan {

VkResult create_storage_set_layout(VkDevice device, std::uint32_t count, VkDescriptorSetLayout* layout) {
    std::vector<VkDescriptorSetLayoutBinding> bindings(count);
    for (std::uint32_t i = 0; i < count; ++i)
        bindings[i] = {i, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    info.bindingCount = count;
    info.pBindings = bindings.data();
    const VkResult result = vkCreateDescriptorSetLayout(device, &info, nullptr, layout);
    if (result == VK_SUCCESS) {
        try {
            // The type list is built inside the try block as well, so a failed allocation there
            // also releases the layout.
            record_set_layout_bindings(device, *layout,
                                       std::vector<VkDescriptorType>(count, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER));
        } catch (...) {
            // The caller receives an exception instead of a result and could not tell that a
            // handle exists, so it is released here.
            destroy_set_layout(device, *layout);
            throw;
        }
    }
    return result;
}

VkResult create_push_pipeline_layout(VkDevice device, VkDescriptorSetLayout set_layout, std::uint32_t push_bytes,
                                     VkPipelineLayout* layout) {
    const VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0, push_bytes};
    VkPipelineLayoutCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    info.setLayoutCount = 1;
    info.pSetLayouts = &set_layout;
    // Vulkan forbids a push constant range of size zero, so for 0 bytes the range is left out
    // altogether.
    info.pushConstantRangeCount = push_bytes != 0 ? 1 : 0;
    info.pPushConstantRanges = push_bytes != 0 ? &push : nullptr;
    const VkResult result = vkCreatePipelineLayout(device, &info, nullptr, layout);
    if (result == VK_SUCCESS) {
        try {
            record_pipeline_layout(device, *layout, set_layout, push_bytes);
        } catch (...) {
            vkDestroyPipelineLayout(device, *layout, nullptr);
            *layout = VK_NULL_HANDLE;
            throw;
        }
    }
    return result;
}

VkResult create_shader_module(VkDevice device, const std::vector<std::uint32_t>& words, VkShaderModule* module) {
    VkShaderModuleCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // Vulkan wants the size in bytes, not words: 300 words give 1200.
    info.codeSize = words.size() * sizeof(std::uint32_t);
    info.pCode = words.data();
    return vkCreateShaderModule(device, &info, nullptr, module);
}

VkResult create_module_pipeline(VkDevice device, VkPipelineCache cache, const std::vector<std::uint32_t>& words,
                                const char* entry, VkPipelineLayout layout, VkPipeline* pipeline,
                                const std::string& name) {
    // The request carries the SPIR-V words themselves, so no module from create_shader_module has
    // to be passed in.
    PipelineRequest request;
    request.name = name;
    request.words = words;
    request.entry_point = entry;
    request.layout = layout;
    request.cache = cache;
    return compile_compute_pipeline(device, request, pipeline);
}

VkResult allocate_descriptor_set(VkDevice device, VkDescriptorPool pool, VkDescriptorSetLayout layout,
                                 VkDescriptorSet* set) {
    VkDescriptorSetAllocateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    info.descriptorPool = pool;
    info.descriptorSetCount = 1;
    info.pSetLayouts = &layout;
    // An exhausted pool shows up in the returned result, and set is then no usable handle.
    return vkAllocateDescriptorSets(device, &info, set);
}

void write_storage_descriptors(VkDevice device, VkDescriptorSet set, const VkBuffer* buffers, std::uint32_t count) {
    // Both vectors get their full size up front because each write points into infos; growing
    // infos later would leave those pointers dangling.
    std::vector<VkDescriptorBufferInfo> infos(count);
    std::vector<VkWriteDescriptorSet> writes(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        infos[i] = {buffers[i], 0, VK_WHOLE_SIZE};
        writes[i] = {};
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].dstSet = set;
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        writes[i].pBufferInfo = &infos[i];
    }
    // The set must not be in use by pending work, and updating it after it was bound invalidates
    // that command buffer, so this has to come before record_dispatch_to_host.
    vkUpdateDescriptorSets(device, count, writes.data(), 0, nullptr);
}

void record_dispatch_to_host(VkCommandBuffer cmd, VkPipeline pipeline, VkPipelineLayout layout, VkDescriptorSet set,
                             const void* push, std::uint32_t push_bytes, const std::array<std::uint32_t, 3>& groups) {
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
    // A zero-sized push is invalid in Vulkan; skipping it also lets push be null when push_bytes
    // is 0.
    if (push_bytes != 0) vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, push_bytes, push);
    vkCmdDispatch(cmd, groups[0], groups[1], groups[2]);
    // The barrier covers host reads only: a later dispatch that reads these buffers needs a
    // barrier of its own. The host must still wait for the submission to finish, for example on a
    // fence, before it reads.
    VkMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0,
                         nullptr, 0, nullptr);
}

}  // namespace vorn::vulkan
