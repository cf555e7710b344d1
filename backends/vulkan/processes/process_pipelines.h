// The compute pipelines of the plant and fluorescence processes: storage
// buffers only (no scene structure), one set per call, made on a scene's
// first use and kept until the scene is destroyed.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>
#include <vector>

#include "backends/vulkan/buffer.h"
#include "backends/vulkan/pipelines.h"

namespace vorn::vulkan {

class VulkanContext;

struct ProcessPipelines {
    ComputePipelineBundle physiology;      // physiology.spv
    ComputePipelineBundle photosynthesis;  // photosynthesis_process.spv

    void destroy(VkDevice device) noexcept {
        physiology.destroy(device);
        photosynthesis.destroy(device);
    }
};

// Makes whichever is missing of `bundle`'s layouts (`bindings` storage
// buffers, `push_bytes` of push constants) and its pipeline from the SPIR-V
// file at `path`; failures are labelled with `family`.
void ensure_storage_pipeline(VulkanContext& context, ComputePipelineBundle& bundle, const std::string& path,
                             std::uint32_t bindings, std::uint32_t push_bytes, const std::string& family);

// A host-visible storage buffer of `bytes` (device-local where the device
// has such memory), as every process binding is.
Buffer make_process_buffer(VulkanContext& context, VkDeviceSize bytes);

// Writes buffer i at binding i of `set`, whole, in one update.
void write_storage_descriptors(VkDevice device, VkDescriptorSet set, const std::vector<const Buffer*>& buffers);

// One recording: the pipeline and set bound, `push` pushed, `groups` work
// groups of the process's 1-D dispatch, then a barrier that makes the
// shader's writes visible to the host's readback (the fence alone orders
// execution, not memory).
void submit_process_dispatch(VulkanContext& context, const ComputePipelineBundle& bundle, VkDescriptorSet set,
                             const void* push, std::uint32_t push_bytes, std::uint64_t groups, const char* what);

}  // namespace vorn::vulkan
