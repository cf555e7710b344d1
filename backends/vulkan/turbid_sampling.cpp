/*
 * Draws candidate leaf samples on the device for the shared sampler. The entry function first
 * refuses a domain whose sample pool could not be bound later, then makes one pipeline and passes
 * check_turbid_candidates a callback. Each callback runs one batch: it makes its own buffers and
 * descriptor pool, dispatches, waits, and unpacks the results into the caller's array. Batches
 * share the pipeline by reference, so it has to stay alive until the sampler returns, and it is
 * destroyed on the normal path and on a throw alike.
 */
#include "backends/vulkan/turbid_sampling.h"

#include <stdexcept>
#include <string>

#include "backends/vulkan/buffer.h"
#include "backends/vulkan/context.h"
#include "backends/vulkan/descriptor_layouts.h"
#include "backends/vulkan/pipeline_compiler.h"
#include "backends/vulkan/pipelines.h"
#include "backends/vulkan/transient_compute.h"

namespace vorn::vulkan {

namespace {

// Binding i is buffers[i] of a batch: 0 the owner's triangles, 1 positions, 2 normals, 3 indices,
// 4 statuses. The set layout, the buffer array and the descriptor writes take their count from
// here.
constexpr std::uint32_t kBindings = 5;
constexpr std::uint32_t kGroupSize = 128;  // local_size_x of turbid_sampling.comp

// The batch's descriptor pool, destroyed however the batch ends.
struct BatchPool {
    VkDevice device = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    ~BatchPool() {
        // Destroying the pool also frees the descriptor set allocated from it, so the batch frees
        // no set by itself.
        if (pool != VK_NULL_HANDLE) vkDestroyDescriptorPool(device, pool, nullptr);
    }
};

}  // namespace

void TurbidSamplingPipeline::destroy() noexcept {
    // The context is the mark of a pipeline that was started; without it there is no device to
    // destroy anything on.
    if (context == nullptr) return;
    const VkDevice device = context->device;
    if (pipeline != VK_NULL_HANDLE) vkDestroyPipeline(device, pipeline, nullptr);
    release_pipeline_layout(device, pipeline_layout);
    destroy_set_layout(device, set_layout);
    // Cleared so that a second call does not destroy the same handles again.
    pipeline = VK_NULL_HANDLE;
    pipeline_layout = VK_NULL_HANDLE;
    set_layout = VK_NULL_HANDLE;
}

// Status codes above zero, such as VK_INCOMPLETE, throw as errors do. VK_ERROR_UNKNOWN, which is
// -13, ends the message with "failed (-13)".
void check_turbid_sampling_result(VkResult result, const char* label) {
    if (result == VK_SUCCESS) return;
    throw std::runtime_error(std::string("Vulkan Turbid sampling: ") + label + " failed (" +
                             std::to_string(static_cast<std::int32_t>(result)) + ")");
}

void create_turbid_sampling_pipeline(VulkanContext& context, const std::string& path,
                                     TurbidSamplingPipeline& pipeline) {
    // Set before the first object is made: destroy returns at once on a null context and would
    // leave a half-made pipeline behind.
    pipeline.context = &context;
    const VkDevice device = context.device;
    check_turbid_sampling_result(create_storage_set_layout(device, kBindings, &pipeline.set_layout),
                                 "vkCreateDescriptorSetLayout");
    check_turbid_sampling_result(create_push_pipeline_layout(device, pipeline.set_layout,
                                                             sizeof(TurbidSamplingPushConstants),
                                                             &pipeline.pipeline_layout),
                                 "vkCreatePipelineLayout");
    // A throw from here on leaves both layouts in `pipeline`, where the caller's destroy finds
    // them.
    const std::vector<std::uint32_t> words = load_checked_spirv(path, "Vulkan Turbid sampling shader");
    VkShaderModule module = VK_NULL_HANDLE;
    check_turbid_sampling_result(create_shader_module(device, words, &module), "vkCreateShaderModule");
    // The module is made for its result code alone, so that a refusal gets its own label. The
    // pipeline below is created from the words and not from this handle.
    vkDestroyShaderModule(device, module, nullptr);
    // A module without the entry point is not a valid creation call: it is
    // reported as the creation's failure without reaching the driver.
    const VkResult created = spirv_declares_entry_point(words, "main")
                                 ? create_module_pipeline(device, context.pipeline_cache, words, "main",
                                                          pipeline.pipeline_layout, &pipeline.pipeline,
                                                          "turbid_sampling")
                                 : VK_ERROR_UNKNOWN;
    check_turbid_sampling_result(created, "vkCreateComputePipelines");
}

// Rounds up to whole groups: 300 candidates give (300 + 127) / 128 = 3 groups, 384 invocations, of
// which 84 are surplus.
std::array<std::uint32_t, 3> turbid_sampling_groups(std::uint64_t count, const std::uint32_t (&limits)[3]) {
    return split_dispatch((count + kGroupSize - 1) / kGroupSize, limits, "Turbid candidate sampling");
}

void dispatch_turbid_sampling_candidates(const TurbidSamplingPipeline& pipeline, const TurbidOwnerPlan& owner,
                                         std::uint32_t first, TurbidCandidate* candidates, std::size_t count) {
    VulkanContext& context = *pipeline.context;
    const VkDevice device = context.device;
    const TurbidGeneratorOwner g = owner.generator_owner();
    const std::uint64_t n = count;
    // Three vertices of 16 bytes per triangle, so 12 triangles take 576 bytes. Widened first, so
    // the product is not formed in 32 bits.
    const std::uint64_t vertex_bytes = std::uint64_t{g.triangle_count} * 3 * 16;
    const std::array<std::uint32_t, 3> groups =
        turbid_sampling_groups(n, context.limits.max_compute_work_group_count);
    const std::uint64_t range = context.limits.max_storage_buffer_range;
    check_storage_binding(vertex_bytes, range, "Turbid owner boundary");
    // The largest of the per-candidate buffers: normals have the same size, indices and statuses a
    // quarter of it, so this check covers the four.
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

    // Declared after the buffers and therefore destroyed before them, also when a later step
    // throws.
    BatchPool pool{device};
    check_turbid_sampling_result(create_layout_descriptor_pool(device, pipeline.set_layout, &pool.pool),
                                 "vkCreateDescriptorPool");
    VkDescriptorSet set = VK_NULL_HANDLE;
    check_turbid_sampling_result(allocate_descriptor_set(device, pool.pool, pipeline.set_layout, &set),
                                 "vkAllocateDescriptorSets");
    VkBuffer handles[kBindings];
    for (std::uint32_t i = 0; i < kBindings; ++i) handles[i] = buffers[i].handle();
    write_storage_descriptors(device, set, handles, kBindings);

    TurbidSamplingPushConstants push;
    push.triangle_count = g.triangle_count;
    push.seed = g.stream_key;
    push.leaf_angle_distribution = g.leaf_angle_distribution;
    push.orientation = g.closed_orientation;
    push.first = first;
    // Loses nothing: the binding limit is a 32-bit byte count in Vulkan, and at 16 bytes a
    // candidate n stays below 2^28.
    push.count = static_cast<std::uint32_t>(n);
    for (int a = 0; a < 3; ++a) {
        push.box_min[a] = g.bounds_min[a];
        push.box_max[a] = g.bounds_max[a];
    }
    context.submit_immediate([&](VkCommandBuffer cmd) {
        record_dispatch_to_host(cmd, pipeline.pipeline, pipeline.pipeline_layout, set, &push, sizeof push, groups);
    });
    std::vector<float> positions(4 * n), normals(4 * n);
    std::vector<std::uint32_t> indices(n), statuses(n);
    buffers[1].download(positions.data(), 16 * n);
    buffers[2].download(normals.data(), 16 * n);
    buffers[3].download(indices.data(), 4 * n);
    buffers[4].download(statuses.data(), 4 * n);
    // The first write to the caller's array; a failure in an earlier step leaves `candidates` as
    // it was.
    unpack_turbid_candidates(positions.data(), normals.data(), indices.data(), statuses.data(), candidates, count);
}

TurbidSamplePool sample_turbid_candidates_vulkan(VulkanContext& context, const std::string& path,
                                                 const TurbidDomainView& view) {
    // The pool the commit binds, from the planned count: refused before any
    // candidate is drawn, not after minutes of sampling.
    const std::uint64_t range = context.limits.max_storage_buffer_range;
    const std::uint64_t owners = view.components.count;
    const std::uint64_t budget = view.sampling.sample_budget;
    const std::uint64_t fits = range / sizeof(TurbidLeafAreaSample);
    // Divides instead of multiplying, because owners * budget could overflow. If 1,000,000 samples
    // fit and the budget is 300, the quotient is 3333: 3333 owners pass with 999,900 samples and
    // 3334 are refused. A zero budget is tested first to keep the division defined.
    if (budget != 0 && owners > fits / budget)
        throw std::length_error("Vulkan: the persistent Turbid sample buffer of " + std::to_string(owners) +
                                " owners x " + std::to_string(budget) + " samples of " +
                                std::to_string(sizeof(TurbidLeafAreaSample)) +
                                " bytes exceeds the device's maxStorageBufferRange of " + std::to_string(range) +
                                " bytes");
    // One offset more than there are owners, so owner o's samples end where those of o + 1 begin;
    // 10 owners take 88 bytes.
    check_storage_binding((owners + 1) * sizeof(std::uint64_t), range, "persistent Turbid owner-offset buffer");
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
        // Handles whatever part of the pipeline was made, then passes the original exception on.
        pipeline.destroy();
        throw;
    }
}

}  // namespace vorn::vulkan
