// The Vulkan calls of a compute pipeline over storage buffers, for the
// pipelines whose failures each caller names in its own words (diagnostics
// that run a caller's shader, pinned shaders): every creator returns the
// VkResult for the caller to check and label.
#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vorn::vulkan {

// `count` storage buffers at bindings 0 .. count - 1, compute stage; the
// table is recorded for the layout's pools.
VkResult create_storage_set_layout(VkDevice device, std::uint32_t count, VkDescriptorSetLayout* layout);

// One set and `push_bytes` (0: none) of compute push constants at offset 0.
VkResult create_push_pipeline_layout(VkDevice device, VkDescriptorSetLayout set_layout, std::uint32_t push_bytes,
                                     VkPipelineLayout* layout);

VkResult create_shader_module(VkDevice device, const std::vector<std::uint32_t>& words, VkShaderModule* module);

// Compute stage `entry` of the SPIR-V `words`, no specialisation, through
// `cache`, compiled as compile_compute_pipeline does (pipeline_compiler.h:
// the caller waits interruptibly; Ctrl-C leaves as the host's exception);
// `name` is the pipeline's name in the first-use announcement.
VkResult create_module_pipeline(VkDevice device, VkPipelineCache cache, const std::vector<std::uint32_t>& words,
                                const char* entry, VkPipelineLayout layout, VkPipeline* pipeline,
                                const std::string& name);

// A set on `layout` from `pool` (made for it: create_layout_descriptor_pool,
// descriptor_layouts.h).
VkResult allocate_descriptor_set(VkDevice device, VkDescriptorPool pool, VkDescriptorSetLayout layout,
                                 VkDescriptorSet* set);

// Buffer i, whole, at binding i; one update.
void write_storage_descriptors(VkDevice device, VkDescriptorSet set, const VkBuffer* buffers, std::uint32_t count);

// Binds the pipeline and set, pushes `push_bytes` of `push` (none for 0),
// dispatches `groups` and makes the shader's writes visible to the host.
void record_dispatch_to_host(VkCommandBuffer cmd, VkPipeline pipeline, VkPipelineLayout layout, VkDescriptorSet set,
                             const void* push, std::uint32_t push_bytes, const std::array<std::uint32_t, 3>& groups);

}  // namespace vorn::vulkan
