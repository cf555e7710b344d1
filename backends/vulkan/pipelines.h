// SPIR-V files and the compute pipelines made from them.
#pragma once

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorn::vulkan {

// The words of a SPIR-V file, in file order, once they validate as a Vulkan
// 1.2 module. Throws std::runtime_error "Vulkan shader not found: ",
// "Invalid SPIR-V shader: " (not a regular file, size not a positive multiple
// of 4, or not a valid module: then followed by ": " and the first problem) or
// "Failed to read SPIR-V shader: ", each followed by the path.
std::vector<std::uint32_t> load_spirv_file(const std::string& path);

// The words of a SPIR-V file a caller names, for a diagnostic that runs it.
// Throws std::runtime_error "<subject> is missing: <path>. No fallback was
// performed." when it cannot be opened, and "<subject> is invalid: <path>. No
// fallback was performed." when it is shorter than 20 bytes, not whole words,
// unreadable, not SPIR-V or not a module the validator accepts (a header
// alone never reaches the driver).
std::vector<std::uint32_t> load_checked_spirv(const std::string& path, const std::string& subject);

// Whether the module declares an entry point `name`: creating a pipeline from
// a missing one is not a valid Vulkan call, so callers look first.
bool spirv_declares_entry_point(const std::vector<std::uint32_t>& words, const std::string& name);

// Empty when `words` form a valid Vulkan 1.2 SPIR-V module, else the first
// problem the validator reports.
std::string spirv_validation_error(const std::vector<std::uint32_t>& words);

// The path of `file_name` in the directory of `trace_shader`.
std::string shader_path_beside(const std::string& trace_shader, const std::string& file_name);

// A descriptor set layout of `count` compute bindings 0.. of the given types.
// A failed call is labelled with `family` when one is given, as in
// "vkCreateDescriptorSetLayout(family)"; the same for the other creators.
VkDescriptorSetLayout create_descriptor_set_layout(VkDevice device, const VkDescriptorType* types,
                                                   std::uint32_t count, const std::string& family = std::string());

// The set layout every workflow's set has (see write_scene_descriptors): the
// scene's acceleration structure at binding 0, then `bindings - 1` storage
// buffers. Pools for sets on these layouts are sized from the layout
// (descriptor_layouts.h).
VkDescriptorSetLayout create_scene_set_layout(VkDevice device, std::uint32_t bindings,
                                              const std::string& family = std::string());

// A pipeline layout of one descriptor set and `push_bytes` of compute push constants.
VkPipelineLayout create_pipeline_layout(VkDevice device, VkDescriptorSetLayout set_layout, std::uint32_t push_bytes,
                                        const std::string& family = std::string());

// The compute pipeline of the SPIR-V file at `path` with `layout`; throws as
// load_spirv_file does, or on a failed Vulkan call labelled with `family`
// ("vkCreateComputePipelines(family)") when one is given. `specialization`
// (may be null) sets the shader's specialisation constants; `flags` are the
// pipeline's creation flags. With `timing_lines` and VORN_VULKAN_TIMING_DIAGNOSTICS
// set (to anything, even empty), standard error gets "VORN Vulkan timing:
// optical pipeline create begin <file name>" before the creation and
// "... create end <seconds> s" after a successful one.
VkPipeline create_compute_pipeline(VkDevice device, VkPipelineCache cache, const std::string& path,
                                   VkPipelineLayout layout, const char* entry_point = "main",
                                   const std::string& family = std::string(),
                                   const VkSpecializationInfo* specialization = nullptr,
                                   VkPipelineCreateFlags flags = 0,
                                   bool timing_lines = false);

// The SHA-256 (64 lower-case hexadecimal digits) of the SPIR-V bytes that
// `pipeline` was built from by create_compute_pipeline, kept from its
// creation until destroy_pipelines destroys it; empty for any other handle.
// A run reports this digest, not the file's present one: the file may have
// been replaced since the pipeline was made.
std::string pipeline_source_digest(VkDevice device, VkPipeline pipeline);

// The Vulkan objects of one pipeline family; null until made.
struct ComputePipelineBundle {
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkDescriptorPool descriptor_pool = VK_NULL_HANDLE;
    VkDescriptorSet descriptor_set = VK_NULL_HANDLE;

    void destroy(VkDevice device) noexcept;
};

// Destroy what was made of a pipeline family and leave the handles null.
void destroy_pipelines(VkDevice device, VkPipeline* pipelines, std::size_t count) noexcept;
void destroy_layouts(VkDevice device, VkPipelineLayout& pipeline_layout, VkDescriptorSetLayout& set_layout) noexcept;

// Makes whichever of the bundle's persistent descriptor pool (one set,
// sized from the bundle's layout) and its set on that layout is missing.
void ensure_persistent_descriptor_set(VkDevice device, ComputePipelineBundle& bundle,
                                      const std::string& family = std::string());

// Writes `set` as every workflow lays it out: the scene's acceleration
// structure at binding 0, then `buffers` as storage buffers at bindings 1, 2, ...
void write_scene_descriptors(VkDevice device, VkDescriptorSet set, VkAccelerationStructureKHR tlas,
                             const std::vector<VkDescriptorBufferInfo>& buffers);

}  // namespace vorn::vulkan
