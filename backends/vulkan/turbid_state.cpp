#include "backends/vulkan/turbid_state.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "backends/vulkan/artifact_digests.h"
#include "backends/vulkan/buffer.h"
#include "backends/vulkan/context.h"
#include "backends/vulkan/scene_manager.h"
#include "backends/vulkan/shader_digests.h"
#include "core/turbid/aggregation.h"

namespace vorn::vulkan {

namespace {

constexpr std::uint32_t kStateBindings = 5;
constexpr std::uint32_t kStatePushBytes = 16;
constexpr std::uint32_t kGroupSize = 128;  // local_size_x of turbid_state.comp

void check_state_step(VkResult result, const char* step) {
    if (result != VK_SUCCESS) throw std::runtime_error(std::string("Vulkan Turbid state: ") + step + " failed");
}

// The three handles go into `bundle` only once the pipeline exists, so a
// failed creation leaves nothing and the next reduction reads the file again.
void create_turbid_state_pipeline(VulkanContext& context, const std::string& path, ComputePipelineBundle& bundle) {
    const VkDevice device = context.device;
    ComputePipelineBundle made;
    try {
        VkDescriptorSetLayoutBinding bindings[kStateBindings] = {};
        for (std::uint32_t i = 0; i < kStateBindings; ++i)
            bindings[i] = {i, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
        VkDescriptorSetLayoutCreateInfo set_info{};
        set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        set_info.bindingCount = kStateBindings;
        set_info.pBindings = bindings;
        check_state_step(vkCreateDescriptorSetLayout(device, &set_info, nullptr, &made.set_layout),
                         "descriptor layout");
        const VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0, kStatePushBytes};
        VkPipelineLayoutCreateInfo layout_info{};
        layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        layout_info.setLayoutCount = 1;
        layout_info.pSetLayouts = &made.set_layout;
        layout_info.pushConstantRangeCount = 1;
        layout_info.pPushConstantRanges = &push;
        check_state_step(vkCreatePipelineLayout(device, &layout_info, nullptr, &made.pipeline_layout),
                         "pipeline layout");
        const std::vector<std::uint32_t> words =
            load_pinned_turbid_artifact(path, "turbid_state", built_shader_digest("turbid_state.spv"));
        VkShaderModuleCreateInfo module_info{};
        module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
        module_info.codeSize = words.size() * sizeof(std::uint32_t);
        module_info.pCode = words.data();
        VkShaderModule module = VK_NULL_HANDLE;
        check_state_step(vkCreateShaderModule(device, &module_info, nullptr, &module), "shader module");
        VkComputePipelineCreateInfo pipeline_info{};
        pipeline_info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
        pipeline_info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        pipeline_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        pipeline_info.stage.module = module;
        pipeline_info.stage.pName = "main";
        pipeline_info.layout = made.pipeline_layout;
        const VkResult created =
            vkCreateComputePipelines(device, context.pipeline_cache, 1, &pipeline_info, nullptr, &made.pipeline);
        vkDestroyShaderModule(device, module, nullptr);
        check_state_step(created, "compute pipeline");
    } catch (...) {
        made.destroy(device);
        throw;
    }
    bundle = made;
}

// The call's descriptor pool, destroyed however the call ends.
struct StatePool {
    VkDevice device = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    ~StatePool() {
        if (pool != VK_NULL_HANDLE) vkDestroyDescriptorPool(device, pool, nullptr);
    }
};

constexpr VkMemoryPropertyFlags kHostMemory = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;

}  // namespace

const char* built_shader_digest(const char* file_name) {
    for (const BuiltShaderDigest& d : kBuiltShaderDigests)
        if (std::strcmp(d.file_name, file_name) == 0) return d.sha256;
    return "";
}

std::vector<std::uint32_t> load_pinned_turbid_artifact(const std::string& path, const char* name,
                                                       const char* pinned_digest) {
    const std::string quoted = std::string("'") + name + "'";
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file)
        throw std::runtime_error("Vulkan resident Turbid artifact " + quoted + " is missing. No fallback was performed.");
    const auto invalid = [&] {
        return std::runtime_error("invalid Vulkan resident Turbid artifact " + quoted + ". No fallback was performed.");
    };
    const std::streamoff size = file.tellg();
    if (size < 20 || size % 4 != 0) throw invalid();
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    file.seekg(0);
    if (!file.read(reinterpret_cast<char*>(bytes.data()), size) || bytes[0] != 0x03 || bytes[1] != 0x02 ||
        bytes[2] != 0x23 || bytes[3] != 0x07)
        throw invalid();
    if (sha256_hex(bytes) != pinned_digest)
        throw std::runtime_error("Vulkan resident Turbid artifact " + quoted +
                                 " hash is stale or unpinned. No fallback was performed.");
    std::vector<std::uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return words;
}

std::vector<TurbidOwnerGroup> run_turbid_state_reduction(VulkanContext& context, const std::string& path,
                                                         const Buffer& state, const Buffer& convergence,
                                                         const Buffer& owner_offsets, std::uint32_t samples,
                                                         std::uint32_t owners, const std::vector<std::uint8_t>& fields,
                                                         ComputePipelineBundle& bundle) {
    const VkDevice device = context.device;
    const std::vector<std::uint32_t> codes(fields.begin(), fields.end());
    const std::uint64_t field_count = codes.size();
    const std::uint64_t records = std::uint64_t{owners} * field_count;
    const std::array<std::uint32_t, 3> groups = split_dispatch(
        (records + kGroupSize - 1) / kGroupSize, context.limits.max_compute_work_group_count, "Turbid state reduction");
    const std::uint64_t range = context.limits.max_storage_buffer_range;
    check_storage_binding(32 * records, range, "Turbid state moments");
    Buffer code_buffer(context, 4 * field_count, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostMemory);
    Buffer output(context, 32 * records, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostMemory);
    code_buffer.upload(codes.data(), 4 * field_count);
    if (bundle.pipeline == VK_NULL_HANDLE) create_turbid_state_pipeline(context, path, bundle);

    StatePool pool{device};
    const VkDescriptorPoolSize pool_size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kStateBindings};
    VkDescriptorPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 1;
    pool_info.pPoolSizes = &pool_size;
    check_state_step(vkCreateDescriptorPool(device, &pool_info, nullptr, &pool.pool), "descriptor pool");
    VkDescriptorSetAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    alloc.descriptorPool = pool.pool;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &bundle.set_layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    check_state_step(vkAllocateDescriptorSets(device, &alloc, &set), "descriptor set");
    const Buffer* bound[kStateBindings] = {&state, &convergence, &owner_offsets, &code_buffer, &output};
    VkDescriptorBufferInfo infos[kStateBindings];
    VkWriteDescriptorSet writes[kStateBindings] = {};
    for (std::uint32_t i = 0; i < kStateBindings; ++i) {
        infos[i] = {bound[i]->handle(), 0, VK_WHOLE_SIZE};
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].dstSet = set;
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        writes[i].pBufferInfo = &infos[i];
    }
    vkUpdateDescriptorSets(device, kStateBindings, writes, 0, nullptr);
    const std::uint32_t push[4] = {samples, owners, static_cast<std::uint32_t>(field_count), 0};
    context.submit_immediate([&](VkCommandBuffer cmd) {
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, bundle.pipeline);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, bundle.pipeline_layout, 0, 1, &set, 0, nullptr);
        vkCmdPushConstants(cmd, bundle.pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof push, push);
        vkCmdDispatch(cmd, groups[0], groups[1], groups[2]);
        VkMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
        barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0,
                             nullptr, 0, nullptr);
    });
    std::vector<TurbidMomentsRecord> out(records);
    output.download(out.data(), 32 * records);
    std::vector<TurbidOwnerGroup> result(owners);
    for (std::uint32_t o = 0; o < owners; ++o) {
        TurbidOwnerGroup& group = result[o];
        for (std::uint64_t j = 0; j < field_count; ++j) {
            const TurbidMomentsRecord& r = out[o * field_count + j];
            if (j == 0) {
                group.leaf_area = r.leaf_area;
                group.support = r.support;
                group.converged = r.converged;
                group.p_sun = r.sunlit_fraction;
            }
            TurbidFieldMoments m;
            m.field = fields[j];
            m.mean = r.mean;
            m.sunlit_mean = r.sunlit_mean;
            m.shaded_mean = r.shaded_mean;
            m.second_moment = r.second_moment;
            m.variance = std::max(m.second_moment - m.mean * m.mean, 0.0);
            group.fields.push_back(m);
        }
    }
    return result;
}

std::array<double, 5> reduce_weighted_turbid_values(VulkanSceneManager& scene, const std::vector<float>& values,
                                                    const std::vector<float>& weights) {
    const std::vector<float> image = prepare_weighted_turbid_reduction(values, weights);
    const std::uint64_t n = values.size();
    VulkanContext& context = scene.context();
    const std::uint64_t range = context.limits.max_storage_buffer_range;
    check_storage_binding(128 * n, range, "Turbid state");
    if (n > 0xFFFFFFFFull) throw std::length_error("Vulkan: a Turbid state holds at most 2^32 - 1 samples");
    const std::vector<std::uint32_t> converged(n, 3u);
    const std::uint64_t offsets[2] = {0, n};
    Buffer state(context, 128 * n, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostMemory);
    Buffer convergence(context, 4 * n, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostMemory);
    Buffer owner_offsets(context, sizeof offsets, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostMemory);
    state.upload(image.data(), 128 * n);
    convergence.upload(converged.data(), 4 * n);
    owner_offsets.upload(offsets, sizeof offsets);
    const std::vector<TurbidOwnerGroup> groups = run_turbid_state_reduction(
        context, scene.shader_path("turbid_state.spv"), state, convergence, owner_offsets,
        static_cast<std::uint32_t>(n), 1, {static_cast<std::uint8_t>(TurbidStateField::temperature)},
        scene.turbid_state_bundle());
    const TurbidFieldMoments& m = groups[0].fields[0];
    return {m.mean, m.sunlit_mean, m.shaded_mean, m.second_moment, m.variance};
}

}  // namespace vorn::vulkan
