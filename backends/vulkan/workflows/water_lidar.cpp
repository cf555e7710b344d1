#include "backends/vulkan/workflows/water_lidar.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "backends/vulkan/buffer.h"
#include "backends/vulkan/context.h"
#include "backends/vulkan/pipelines.h"

namespace vorn::vulkan {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kSpirvMagic = 0x07230203u;

[[noreturn]] void invalid_shader(const std::string& path) {
    throw std::runtime_error("Vulkan bathymetric LiDAR shader is invalid: " + path + ". No fallback was performed.");
}

double seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// The call's Vulkan objects, destroyed in reverse order of making whatever
// way the call ends.
struct TransientPipeline {
    VkDevice device = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    VkShaderModule module = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;

    explicit TransientPipeline(VkDevice d) : device(d) {}
    ~TransientPipeline() {
        if (pool != VK_NULL_HANDLE) vkDestroyDescriptorPool(device, pool, nullptr);
        if (pipeline != VK_NULL_HANDLE) vkDestroyPipeline(device, pipeline, nullptr);
        if (module != VK_NULL_HANDLE) vkDestroyShaderModule(device, module, nullptr);
        if (pipeline_layout != VK_NULL_HANDLE) vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
        if (set_layout != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
    }
    TransientPipeline(const TransientPipeline&) = delete;
    TransientPipeline& operator=(const TransientPipeline&) = delete;
};

// Whether the module declares an entry point `name` (OpEntryPoint, opcode
// 15: execution model, function id, then the name as a nul-terminated
// string). Creating a pipeline from a missing entry point is not a valid
// Vulkan call, so it is looked for first.
bool declares_entry_point(const std::vector<std::uint32_t>& words, const std::string& name) {
    for (std::size_t i = 5; i < words.size();) {
        const std::uint32_t count = words[i] >> 16;
        if (count == 0 || i + count > words.size()) return false;
        if ((words[i] & 0xFFFFu) == 15u && count > 3) {
            const char* text = reinterpret_cast<const char*>(&words[i + 3]);
            const std::size_t room = (count - 3) * sizeof(std::uint32_t);
            if (std::string(text, strnlen(text, room)) == name) return true;
        }
        i += count;
    }
    return false;
}

}  // namespace

std::vector<std::uint32_t> load_checked_spirv(const std::string& path) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) {
        throw std::runtime_error("Vulkan bathymetric LiDAR shader is missing: " + path +
                                 ". No fallback was performed.");
    }
    const std::streamoff size = file.tellg();
    if (size < 20 || size % 4 != 0) invalid_shader(path);
    std::vector<std::uint32_t> words(static_cast<std::size_t>(size / 4));
    file.seekg(0);
    if (!file.read(reinterpret_cast<char*>(words.data()), size) || words[0] != kSpirvMagic) invalid_shader(path);
    // The driver trusts the module it is given: a header alone or a cut-off
    // module would reach it and fail there, or worse. Validated as every
    // pipeline's shader is.
    if (!spirv_validation_error(words).empty()) invalid_shader(path);
    return words;
}

void check_bathymetric_vk_result(VkResult code, const char* label) {
    if (code == VK_SUCCESS) return;
    throw std::runtime_error(std::string("Vulkan bathymetric LiDAR: ") + label + " failed (" +
                             std::to_string(static_cast<int>(code)) + "). No fallback was performed.");
}

WaterLidarDebugResult run_bathymetric_lidar(VulkanContext& context, const std::string& spirv_path,
                                            const WaterLidarParameters& parameters) {
    const auto start = Clock::now();
    const std::vector<std::uint32_t> words = load_checked_spirv(spirv_path);
    const VkDevice device = context.device;
    TransientPipeline t(device);

    VkDescriptorSetLayoutBinding bindings[2] = {};
    for (std::uint32_t i = 0; i < 2; ++i) {
        bindings[i].binding = i;
        bindings[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        bindings[i].descriptorCount = 1;
        bindings[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    }
    VkDescriptorSetLayoutCreateInfo set_info{};
    set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    set_info.bindingCount = 2;
    set_info.pBindings = bindings;
    check_bathymetric_vk_result(vkCreateDescriptorSetLayout(device, &set_info, nullptr, &t.set_layout),
                                "vkCreateDescriptorSetLayout");
    VkPipelineLayoutCreateInfo layout_info{};
    layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &t.set_layout;
    check_bathymetric_vk_result(vkCreatePipelineLayout(device, &layout_info, nullptr, &t.pipeline_layout),
                                "vkCreatePipelineLayout");
    VkShaderModuleCreateInfo module_info{};
    module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    module_info.codeSize = words.size() * sizeof(std::uint32_t);
    module_info.pCode = words.data();
    check_bathymetric_vk_result(vkCreateShaderModule(device, &module_info, nullptr, &t.module),
                                "vkCreateShaderModule");
    VkComputePipelineCreateInfo pipeline_info{};
    pipeline_info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    pipeline_info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    pipeline_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipeline_info.stage.module = t.module;
    pipeline_info.stage.pName = "homogeneousWaterLidar";
    pipeline_info.layout = t.pipeline_layout;
    check_bathymetric_vk_result(
        declares_entry_point(words, pipeline_info.stage.pName)
            ? vkCreateComputePipelines(device, context.pipeline_cache, 1, &pipeline_info, nullptr, &t.pipeline)
            : VK_ERROR_UNKNOWN,
        "vkCreateComputePipelines");
    const auto created = Clock::now();

    constexpr VkMemoryPropertyFlags host = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    Buffer input(context, sizeof(WaterLidarParameters), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, host);
    Buffer output(context, sizeof(WaterLidarOutput), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, host);
    input.upload(&parameters, sizeof parameters);

    const VkDescriptorPoolSize pool_size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2};
    VkDescriptorPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 1;
    pool_info.pPoolSizes = &pool_size;
    check_bathymetric_vk_result(vkCreateDescriptorPool(device, &pool_info, nullptr, &t.pool),
                                "vkCreateDescriptorPool");
    VkDescriptorSetAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    alloc.descriptorPool = t.pool;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &t.set_layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    check_bathymetric_vk_result(vkAllocateDescriptorSets(device, &alloc, &set), "vkAllocateDescriptorSets");
    const VkDescriptorBufferInfo infos[2] = {{input.handle(), 0, input.size()}, {output.handle(), 0, output.size()}};
    VkWriteDescriptorSet writes[2] = {};
    for (std::uint32_t i = 0; i < 2; ++i) {
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].dstSet = set;
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        writes[i].pBufferInfo = &infos[i];
    }
    vkUpdateDescriptorSets(device, 2, writes, 0, nullptr);

    const auto dispatch_start = Clock::now();
    const VkPipeline pipeline = t.pipeline;
    const VkPipelineLayout pipeline_layout = t.pipeline_layout;
    context.submit_immediate([&](VkCommandBuffer cmd) {
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout, 0, 1, &set, 0, nullptr);
        vkCmdDispatch(cmd, 1, 1, 1);
        VkMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
        barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0,
                             nullptr, 0, nullptr);
    });
    WaterLidarDebugResult result{};
    output.download(&result.output, sizeof result.output);
    result.execution = ExecutionRecord(BackendIdentity::vulkan, WorkflowIdentity::lidar_waveform,
                                       "vulkan.slang.homogeneous_water_lidar", true);
    result.execution.pipeline_create_jit_seconds = seconds_between(start, created);
    result.execution.dispatch_seconds = seconds_between(dispatch_start, Clock::now());
    return result;
}

}  // namespace vorn::vulkan
