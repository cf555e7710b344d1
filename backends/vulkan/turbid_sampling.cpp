#include "backends/vulkan/turbid_sampling.h"

#include <stdexcept>

#include "backends/vulkan/buffer.h"
#include "backends/vulkan/context.h"
#include "backends/vulkan/pipelines.h"

namespace vorn::vulkan {

namespace {

constexpr std::uint32_t kBindings = 5;
constexpr std::uint32_t kGroupSize = 128;  // local_size_x of turbid_sampling.comp

// The batch's descriptor pool, destroyed however the batch ends.
struct BatchPool {
    VkDevice device = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    ~BatchPool() {
        if (pool != VK_NULL_HANDLE) vkDestroyDescriptorPool(device, pool, nullptr);
    }
};

}  // namespace

void TurbidSamplingPipeline::destroy() noexcept {
    if (context == nullptr) return;
    const VkDevice device = context->device;
    if (pipeline != VK_NULL_HANDLE) vkDestroyPipeline(device, pipeline, nullptr);
    if (pipeline_layout != VK_NULL_HANDLE) vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
    if (set_layout != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
    pipeline = VK_NULL_HANDLE;
    pipeline_layout = VK_NULL_HANDLE;
    set_layout = VK_NULL_HANDLE;
}

void check_turbid_sampling_result(VkResult result, const char* label) {
    if (result == VK_SUCCESS) return;
    throw std::runtime_error(std::string("Vulkan Turbid sampling: ") + label + " failed (" +
                             std::to_string(static_cast<std::int32_t>(result)) + ")");
}

void create_turbid_sampling_pipeline(VulkanContext& context, const std::string& path,
                                     TurbidSamplingPipeline& pipeline) {
    pipeline.context = &context;
    const VkDevice device = context.device;
    VkDescriptorSetLayoutBinding bindings[kBindings] = {};
    for (std::uint32_t i = 0; i < kBindings; ++i) {
        bindings[i].binding = i;
        bindings[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        bindings[i].descriptorCount = 1;
        bindings[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    }
    VkDescriptorSetLayoutCreateInfo set_info{};
    set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    set_info.bindingCount = kBindings;
    set_info.pBindings = bindings;
    check_turbid_sampling_result(vkCreateDescriptorSetLayout(device, &set_info, nullptr, &pipeline.set_layout),
                                 "vkCreateDescriptorSetLayout");
    const VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(TurbidSamplingPushConstants)};
    VkPipelineLayoutCreateInfo layout_info{};
    layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &pipeline.set_layout;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &push;
    check_turbid_sampling_result(vkCreatePipelineLayout(device, &layout_info, nullptr, &pipeline.pipeline_layout),
                                 "vkCreatePipelineLayout");
    const std::vector<std::uint32_t> words = load_checked_spirv(path, "Vulkan Turbid sampling shader");
    VkShaderModuleCreateInfo module_info{};
    module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    module_info.codeSize = words.size() * sizeof(std::uint32_t);
    module_info.pCode = words.data();
    VkShaderModule module = VK_NULL_HANDLE;
    check_turbid_sampling_result(vkCreateShaderModule(device, &module_info, nullptr, &module), "vkCreateShaderModule");
    VkComputePipelineCreateInfo pipeline_info{};
    pipeline_info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    pipeline_info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    pipeline_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipeline_info.stage.module = module;
    pipeline_info.stage.pName = "main";
    pipeline_info.layout = pipeline.pipeline_layout;
    // A module without the entry point is not a valid creation call: it is
    // reported as the creation's failure without reaching the driver.
    const VkResult created =
        spirv_declares_entry_point(words, "main")
            ? vkCreateComputePipelines(device, context.pipeline_cache, 1, &pipeline_info, nullptr, &pipeline.pipeline)
            : VK_ERROR_UNKNOWN;
    vkDestroyShaderModule(device, module, nullptr);
    check_turbid_sampling_result(created, "vkCreateComputePipelines");
}

std::array<std::uint32_t, 3> turbid_sampling_groups(std::uint64_t count, const std::uint32_t (&limits)[3]) {
    return split_dispatch((count + kGroupSize - 1) / kGroupSize, limits, "Turbid candidate sampling");
}

void dispatch_turbid_sampling_candidates(const TurbidSamplingPipeline& pipeline, const TurbidOwnerPlan& owner,
                                         std::uint32_t first, TurbidCandidate* candidates, std::size_t count) {
    VulkanContext& context = *pipeline.context;
    const VkDevice device = context.device;
    const TurbidGeneratorOwner g = owner.generator_owner();
    const std::uint64_t n = count;
    const std::uint64_t vertex_bytes = std::uint64_t{g.triangle_count} * 3 * 16;
    const std::array<std::uint32_t, 3> groups =
        turbid_sampling_groups(n, context.limits.max_compute_work_group_count);
    const std::uint64_t range = context.limits.max_storage_buffer_range;
    check_storage_binding(vertex_bytes, range, "Turbid owner boundary");
    check_storage_binding(16 * n, range, "Turbid candidate positions");

    constexpr VkMemoryPropertyFlags host = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    constexpr VkBufferUsageFlags usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    Buffer buffers[kBindings];
    buffers[0] = Buffer(context, vertex_bytes, usage, host);
    buffers[1] = Buffer(context, 16 * n, usage, host);
    buffers[2] = Buffer(context, 16 * n, usage, host);
    buffers[3] = Buffer(context, 4 * n, usage, host);
    buffers[4] = Buffer(context, 4 * n, usage, host);
    buffers[0].upload(g.triangles, vertex_bytes);

    BatchPool pool{device};
    const VkDescriptorPoolSize pool_size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kBindings};
    VkDescriptorPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 1;
    pool_info.pPoolSizes = &pool_size;
    check_turbid_sampling_result(vkCreateDescriptorPool(device, &pool_info, nullptr, &pool.pool),
                                 "vkCreateDescriptorPool");
    VkDescriptorSetAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    alloc.descriptorPool = pool.pool;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &pipeline.set_layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    check_turbid_sampling_result(vkAllocateDescriptorSets(device, &alloc, &set), "vkAllocateDescriptorSets");
    VkDescriptorBufferInfo infos[kBindings];
    VkWriteDescriptorSet writes[kBindings] = {};
    for (std::uint32_t i = 0; i < kBindings; ++i) {
        infos[i] = {buffers[i].handle(), 0, VK_WHOLE_SIZE};
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].dstSet = set;
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        writes[i].pBufferInfo = &infos[i];
    }
    vkUpdateDescriptorSets(device, kBindings, writes, 0, nullptr);

    TurbidSamplingPushConstants push;
    push.triangle_count = g.triangle_count;
    push.seed = g.stream_key;
    push.leaf_angle_distribution = g.leaf_angle_distribution;
    push.orientation = g.closed_orientation;
    push.first = first;
    push.count = static_cast<std::uint32_t>(n);
    for (int a = 0; a < 3; ++a) {
        push.box_min[a] = g.bounds_min[a];
        push.box_max[a] = g.bounds_max[a];
    }
    context.submit_immediate([&](VkCommandBuffer cmd) {
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.pipeline);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.pipeline_layout, 0, 1, &set, 0,
                                nullptr);
        vkCmdPushConstants(cmd, pipeline.pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof push, &push);
        vkCmdDispatch(cmd, groups[0], groups[1], groups[2]);
        VkMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
        barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0,
                             nullptr, 0, nullptr);
    });
    std::vector<float> positions(4 * n), normals(4 * n);
    std::vector<std::uint32_t> indices(n), statuses(n);
    buffers[1].download(positions.data(), 16 * n);
    buffers[2].download(normals.data(), 16 * n);
    buffers[3].download(indices.data(), 4 * n);
    buffers[4].download(statuses.data(), 4 * n);
    for (std::size_t i = 0; i < count; ++i) {
        TurbidCandidate& c = candidates[i];
        c.x = positions[4 * i];
        c.y = positions[4 * i + 1];
        c.z = positions[4 * i + 2];
        c.nx = normals[4 * i];
        c.ny = normals[4 * i + 1];
        c.nz = normals[4 * i + 2];
        c.index = indices[i];
        c.status = statuses[i];
    }
}

TurbidSamplePool sample_turbid_candidates_vulkan(VulkanContext& context, const std::string& path,
                                                 const TurbidDomainView& view) {
    TurbidSamplingPipeline pipeline;
    pipeline.context = &context;
    try {
        create_turbid_sampling_pipeline(context, path, pipeline);
        NativeExecutionIdentity identity;
        identity.backend = 1;
        identity.executor = "vulkan.slang.turbid_sampling";
        identity.native = true;
        TurbidSamplePool pool = check_turbid_candidates(
            view, identity,
            [&pipeline](const TurbidOwnerPlan& owner, std::uint32_t first, TurbidCandidate* batch, std::size_t count) {
                dispatch_turbid_sampling_candidates(pipeline, owner, first, batch, count);
            });
        pipeline.destroy();
        return pool;
    } catch (...) {
        pipeline.destroy();
        throw;
    }
}

}  // namespace vorn::vulkan
