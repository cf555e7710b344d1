/*
 * Loads and checks the SPIR-V, builds a compute pipeline, passes one parameter record through a
 * single dispatch and returns the output block with an execution record. Handles are written
 * straight into a guard object as they are made, and each Vulkan result code goes through one
 * checking function, so a throw at any stage still releases what exists. The order matters:
 * layouts come before the pipeline, and buffers and descriptor writes before the submission. Time
 * is recorded in two spans, one for setup and one for the dispatch with its readback.
 */
#include "backends/vulkan/workflows/water_lidar.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "backends/vulkan/buffer.h"
#include "backends/vulkan/context.h"
#include "backends/vulkan/descriptor_layouts.h"
#include "backends/vulkan/pipeline_compiler.h"
#include "backends/vulkan/pipelines.h"
#include "backends/vulkan/transient_compute.h"

namespace vorn::vulkan {

namespace {

using Clock = std::chrono::steady_clock;

// Takes the earlier time first; swapped arguments give a negative value. A gap of 250 ms returns
// 0.25.
double seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// The call's Vulkan objects, destroyed in reverse order of making whatever
// way the call ends.
struct TransientPipeline {
    // Null marks an object not made yet, which lets the destructor run after a partial setup.
    VkDevice device = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    VkShaderModule module = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;

    explicit TransientPipeline(VkDevice d) : device(d) {}
    ~TransientPipeline() {
        // Destroying the pool also frees the descriptor set allocated from it, so the set needs no
        // field here.
        if (pool != VK_NULL_HANDLE) vkDestroyDescriptorPool(device, pool, nullptr);
        if (pipeline != VK_NULL_HANDLE) vkDestroyPipeline(device, pipeline, nullptr);
        if (module != VK_NULL_HANDLE) vkDestroyShaderModule(device, module, nullptr);
        release_pipeline_layout(device, pipeline_layout);
        destroy_set_layout(device, set_layout);
    }
    // A copy would hold the same handles and destroy them a second time.
    TransientPipeline(const TransientPipeline&) = delete;
    TransientPipeline& operator=(const TransientPipeline&) = delete;
};

}  // namespace

void check_bathymetric_vk_result(VkResult code, const char* label) {
    if (code == VK_SUCCESS) return;
    throw std::runtime_error(std::string("Vulkan bathymetric LiDAR: ") + label + " failed (" +
                             std::to_string(static_cast<int>(code)) + "). No fallback was performed.");
}

WaterLidarDebugResult run_bathymetric_lidar(VulkanContext& context, const std::string& spirv_path,
                                            const WaterLidarParameters& parameters) {
    const auto start = Clock::now();
    const std::vector<std::uint32_t> words = load_checked_spirv(spirv_path, "Vulkan bathymetric LiDAR shader");
    const VkDevice device = context.device;
    TransientPipeline t(device);

    // Two storage bindings, one for the parameters and one for the output; the descriptor writes
    // below must supply the same number.
    check_bathymetric_vk_result(create_storage_set_layout(device, 2, &t.set_layout), "vkCreateDescriptorSetLayout");
    // The push constant size is 0, which matches the null pointer and zero size given at the
    // dispatch.
    check_bathymetric_vk_result(create_push_pipeline_layout(device, t.set_layout, 0, &t.pipeline_layout),
                                "vkCreatePipelineLayout");
    check_bathymetric_vk_result(create_shader_module(device, words, &t.module), "vkCreateShaderModule");
    const char* entry = "homogeneousWaterLidar";
    // The entry point is looked up in the module first. When it is absent, no pipeline creation is
    // attempted and VK_ERROR_UNKNOWN stands in, so the exception names vkCreateComputePipelines
    // with code -13.
    check_bathymetric_vk_result(spirv_declares_entry_point(words, entry)
                                    ? create_module_pipeline(device, context.pipeline_cache, words, entry,
                                                             t.pipeline_layout, &t.pipeline, "water_lidar")
                                    : VK_ERROR_UNKNOWN,
                                "vkCreateComputePipelines");
    const auto created = Clock::now();

    // Host-coherent memory needs no explicit flush after the upload or invalidate before the
    // download.
    constexpr VkMemoryPropertyFlags host = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    Buffer input(context, sizeof(WaterLidarParameters), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, host);
    Buffer output(context, sizeof(WaterLidarOutput), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, host);
    input.upload(&parameters, sizeof parameters);

    check_bathymetric_vk_result(create_layout_descriptor_pool(device, t.set_layout, &t.pool), "vkCreateDescriptorPool");
    VkDescriptorSet set = VK_NULL_HANDLE;
    check_bathymetric_vk_result(allocate_descriptor_set(device, t.pool, t.set_layout, &set), "vkAllocateDescriptorSets");
    // Input first, output second: the order has to agree with the shader's bindings.
    const VkBuffer bound[2] = {input.handle(), output.handle()};
    write_storage_descriptors(device, set, bound, 2);

    const auto dispatch_start = Clock::now();
    const VkPipeline pipeline = t.pipeline;
    const VkPipelineLayout pipeline_layout = t.pipeline_layout;
    // The output is read as soon as this call returns, so the device work has to be complete by
    // then. One workgroup handles the single record.
    context.submit_immediate([&](VkCommandBuffer cmd) {
        record_dispatch_to_host(cmd, pipeline, pipeline_layout, set, nullptr, 0, {1, 1, 1});
    });
    WaterLidarDebugResult result{};
    output.download(&result.output, sizeof result.output);
    result.execution = ExecutionRecord(BackendIdentity::vulkan, WorkflowIdentity::lidar_waveform,
                                       "vulkan.slang.homogeneous_water_lidar", true);
    // Covers everything from entry up to the finished pipeline, including loading the SPIR-V;
    // buffer and descriptor setup falls in neither span.
    result.execution.pipeline_create_jit_seconds = seconds_between(start, created);
    // The clock is read here, after the download, so the figure includes recording, submission and
    // readback.
    result.execution.dispatch_seconds = seconds_between(dispatch_start, Clock::now());
    return result;
}

}  // namespace vorn::vulkan
