// Turbid field work on the Vulkan device: the transient pipelines of the
// pinned field shaders (made from a file whose SHA-256 the module carries,
// per call) and the resident point lookup, which finds the cell, the bin and
// the populated ancestor on the device (turbid_field_lookup.spv) after the
// host chose the owner.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backends/vulkan/pipelines.h"
#include "core/turbid/field_lookup.h"

namespace vorn::vulkan {

class Buffer;
class VulkanContext;
class VulkanSceneManager;

// The objects of one field pipeline, released however the call ends.
struct TurbidFieldPipelineBundle {
    VkDevice device = VK_NULL_HANDLE;
    ComputePipelineBundle objects;
    TurbidFieldPipelineBundle() = default;
    TurbidFieldPipelineBundle(const TurbidFieldPipelineBundle&) = delete;
    TurbidFieldPipelineBundle& operator=(const TurbidFieldPipelineBundle&) = delete;
    ~TurbidFieldPipelineBundle() { release(); }
    void release() noexcept;
};

// `bindings` storage buffers and `push_bytes` of push constants over the
// pinned artifact `name` at `path`; each handle enters the bundle as soon as
// it exists. A failing call is "Vulkan Turbid field: <step> failed".
// Returns the bundle's one descriptor set.
VkDescriptorSet create_turbid_field_pipeline(VulkanContext& context, const std::string& path, std::uint32_t bindings,
                                             std::uint32_t push_bytes, const char* name, const char* pinned_digest,
                                             TurbidFieldPipelineBundle& bundle);

// Buffer i, whole, at binding i of `set`; one update.
void write_turbid_field_descriptors(VkDevice device, VkDescriptorSet set, const std::vector<const Buffer*>& buffers);

// One lookup of `channel` in owner `owner_index` of a field's resident
// cell, bounds and bin buffers. No populated bin on the way to the root:
// std::invalid_argument "Turbid field lookup has no populated
// spatial/orientation ancestor".
TurbidFieldLookup lookup_turbid_field_device(VulkanContext& context, const std::string& path, const Buffer& cells,
                                             const Buffer& bounds, const Buffer& bins, std::uint32_t owner_count,
                                             std::uint32_t cell_count, std::uint32_t owner_index,
                                             const float position[3], const float normal[3],
                                             TurbidFieldChannel channel);

// The lookup of a resident field: the token and owner checked and chosen on
// the host, the rest on the device. Counts a device lookup when it succeeds.
TurbidFieldLookup lookup_resident_turbid_field(VulkanSceneManager& scene, const TurbidFieldToken& token,
                                               const float position[3], const float normal[3],
                                               TurbidFieldChannel channel, const TurbidFieldSelector* selector);

}  // namespace vorn::vulkan
