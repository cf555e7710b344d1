/*
 * Builds short-lived compute pipelines for the field shaders and uses one of them to look up a
 * single point in a field. A pipeline's handles are collected in a bundle that destroys them when
 * it goes out of scope, including after a failure halfway through. The resident lookup resolves
 * the token, owner and buffers on the host, then calls the device lookup, which dispatches once
 * and reads one small record back. Descriptors are written by list position, so the callers'
 * buffer order is part of the agreement with each shader.
 */
#include "backends/vulkan/turbid_field_device.h"

#include <stdexcept>

#include "backends/vulkan/buffer.h"
#include "backends/vulkan/context.h"
#include "backends/vulkan/descriptor_layouts.h"
#include "backends/vulkan/scene_manager.h"
#include "backends/vulkan/transient_compute.h"
#include "backends/vulkan/turbid_residency.h"
#include "backends/vulkan/turbid_state.h"
#include "core/processes/turbid_resident_fields.h"

namespace vorn::vulkan {

namespace {

// The lookup binds cells, bounds, bins and the result record, in that order.
constexpr std::uint32_t kLookupBindings = 4;
constexpr VkMemoryPropertyFlags kHostMemory = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;

// Anything but VK_SUCCESS throws, including Vulkan's positive status codes, and the step's name
// goes into the message.
void check_field_step(VkResult result, const char* step) {
    if (result != VK_SUCCESS) throw std::runtime_error(std::string("Vulkan Turbid field: ") + step + " failed");
}

// The push record of turbid_field_lookup.comp.
struct TurbidFieldLookupPushConstants {
    // The padding words fill each three-float vector up to 16 bytes, so `normal` starts at offset
    // 16 and `owner_count` at 32.
    float position[3];
    std::uint32_t pad0;
    float normal[3];
    std::uint32_t pad1;
    std::uint32_t owner_count;
    std::uint32_t cell_count;
    std::uint32_t kind;
    std::uint32_t owner;
};
static_assert(sizeof(TurbidFieldLookupPushConstants) == 48, "turbid_field_lookup push constants");

// The record the lookup writes.
struct TurbidFieldLookupRecord {
    // The depths are signed here and become unsigned in the returned lookup, after `found` has
    // been checked.
    float value;
    std::int32_t matched_depth;
    std::int32_t fallback_depth;
    std::uint32_t found;
};
static_assert(sizeof(TurbidFieldLookupRecord) == 16, "turbid_field_lookup result");

}  // namespace

// A null device means that creation never started, so there is nothing to destroy.
void TurbidFieldPipelineBundle::release() noexcept {
    if (device != VK_NULL_HANDLE) objects.destroy(device);
}

// Creates the objects in order of dependence: set layout, pipeline layout, pipeline, pool and set.
// Each goes straight into the bundle, so when a step throws, the bundle's destructor still finds
// the earlier ones.
VkDescriptorSet create_turbid_field_pipeline(VulkanContext& context, const std::string& path, std::uint32_t bindings,
                                             std::uint32_t push_bytes, const char* name, const char* pinned_digest,
                                             TurbidFieldPipelineBundle& bundle) {
    const VkDevice device = context.device;
    // Frees what an earlier use of the bundle left, before its handles are overwritten.
    bundle.release();
    // The device is stored before any object exists because release() skips the cleanup while it
    // is null.
    bundle.device = device;
    ComputePipelineBundle& b = bundle.objects;
    check_field_step(create_storage_set_layout(device, bindings, &b.set_layout), "descriptor layout");
    check_field_step(create_push_pipeline_layout(device, b.set_layout, push_bytes, &b.pipeline_layout),
                     "pipeline layout");
    // The artifact is loaded on each call, and `pinned_digest` goes along to the loader, so the
    // caller's name, path and digest must belong to the same shader.
    const std::vector<std::uint32_t> words = load_pinned_turbid_artifact(path, name, pinned_digest);
    VkShaderModule module = VK_NULL_HANDLE;
    check_field_step(create_shader_module(device, words, &module), "shader module");
    vkDestroyShaderModule(device, module, nullptr);
    const VkResult created =
        create_module_pipeline(device, context.pipeline_cache, words, "main", b.pipeline_layout, &b.pipeline, name);
    check_field_step(created, "compute pipeline");
    // The pool is made from the same layout as the set, so the set allocated next is the one it
    // has to hold.
    check_field_step(create_layout_descriptor_pool(device, b.set_layout, &b.descriptor_pool), "descriptor pool");
    check_field_step(allocate_descriptor_set(device, b.descriptor_pool, b.set_layout, &b.descriptor_set),
                     "descriptor set");
    // The set belongs to the bundle's pool, so it must not be used after the bundle is released.
    return b.descriptor_set;
}

// Collects the raw handles in list order and passes their count along; the list should have as
// many entries as the layout has bindings.
void write_turbid_field_descriptors(VkDevice device, VkDescriptorSet set, const std::vector<const Buffer*>& buffers) {
    std::vector<VkBuffer> handles;
    handles.reserve(buffers.size());
    for (const Buffer* buffer : buffers) handles.push_back(buffer->handle());
    write_storage_descriptors(device, set, handles.data(), static_cast<std::uint32_t>(handles.size()));
}

// Sets up, runs and tears down a pipeline for one point, so its cost is mostly setup and it suits
// single queries rather than loops over many points.
TurbidFieldLookup lookup_turbid_field_device(VulkanContext& context, const std::string& path, const Buffer& cells,
                                             const Buffer& bounds, const Buffer& bins, std::uint32_t owner_count,
                                             std::uint32_t cell_count, std::uint32_t owner_index,
                                             const float position[3], const float normal[3],
                                             TurbidFieldChannel channel) {
    // The result lives in host-visible, coherent memory, so it can be read after the submission
    // without an explicit invalidate.
    Buffer result(context, sizeof(TurbidFieldLookupRecord), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostMemory);
    TurbidFieldPipelineBundle bundle;
    const VkDescriptorSet set = create_turbid_field_pipeline(
        context, path, kLookupBindings, sizeof(TurbidFieldLookupPushConstants), "turbid_field_lookup",
        built_shader_digest("turbid_field_lookup.spv"), bundle);
    write_turbid_field_descriptors(context.device, set, {&cells, &bounds, &bins, &result});
    // The two zeros are the padding words; leaving one out would shift the later fields. The
    // channel's numeric value is pushed as `kind`, so the enum's values are part of the shader's
    // interface.
    const TurbidFieldLookupPushConstants push{{position[0], position[1], position[2]},
                                              0,
                                              {normal[0], normal[1], normal[2]},
                                              0,
                                              owner_count,
                                              cell_count,
                                              static_cast<std::uint32_t>(channel),
                                              owner_index};
    // One group is enough for a single point. The lambda captures by reference, which relies on
    // the recording taking place inside this call.
    context.submit_immediate([&](VkCommandBuffer cmd) {
        record_dispatch_to_host(cmd, bundle.objects.pipeline, bundle.objects.pipeline_layout, set, &push, sizeof push,
                                {1, 1, 1});
    });
    TurbidFieldLookupRecord r{};
    result.download(&r, sizeof r);
    // `found` is tested before the other fields are used, so a miss never reaches the caller as a
    // value.
    if (r.found == 0)
        throw std::invalid_argument("Turbid field lookup has no populated spatial/orientation ancestor");
    return {r.value, static_cast<std::uint32_t>(r.matched_depth), static_cast<std::uint32_t>(r.fallback_depth)};
}

// Resolves the token first, since both the owner choice and the buffer entry depend on the field
// it names. Refusals on the host come before any pipeline is created.
TurbidFieldLookup lookup_resident_turbid_field(VulkanSceneManager& scene, const TurbidFieldToken& token,
                                               const float position[3], const float normal[3],
                                               TurbidFieldChannel channel, const TurbidFieldSelector* selector) {
    VulkanTurbidResidency& residency = scene.turbid_residency();
    const TurbidField& field = find_resident_turbid_field(residency, token);
    const std::uint32_t owner = select_turbid_field_owner(field, residency.registry, position, selector);
    const auto& entry = resident_turbid_field_entry(residency, field);
    // A field can be resident without device buffers; it is refused here, before the pointers are
    // dereferenced below.
    if (!entry.bounds) throw std::runtime_error(VulkanTurbidDevice::kNoFieldBuffers);
    (void)turbid_orientation_bin(normal);  // a zero normal is refused as on the host
    const TurbidFieldLookup r = lookup_turbid_field_device(
        scene.context(), scene.shader_path("turbid_field_lookup.spv"), *entry.cells, *entry.bounds, *entry.bins,
        static_cast<std::uint32_t>(entry.owner_count), static_cast<std::uint32_t>(entry.cell_count), owner, position,
        normal, channel);
    // Reached only when the lookup returned, so a miss or a failed device step leaves the counter
    // unchanged.
    residency.field_counters.device_lookup_count += 1;
    return r;
}

}  // namespace vorn::vulkan
