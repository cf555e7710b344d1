#include "backends/vulkan/pipelines.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace vorn::vulkan {

std::vector<std::uint32_t> load_spirv_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("Vulkan shader not found: " + path);
    const std::streamoff size = in.tellg();
    if (size <= 0 || size % 4 != 0) throw std::runtime_error("Invalid SPIR-V shader: " + path);
    std::vector<std::uint32_t> words(static_cast<std::size_t>(size / 4), 0u);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(words.data()), size);
    if (!in) throw std::runtime_error("Failed to read SPIR-V shader: " + path);
    return words;
}

std::string shader_path_beside(const std::string& trace_shader, const std::string& file_name) {
    return (std::filesystem::path(trace_shader).parent_path() / file_name).string();
}

void ComputePipelineBundle::destroy(VkDevice device) noexcept {
    if (pipeline != VK_NULL_HANDLE) vkDestroyPipeline(device, pipeline, nullptr);
    if (descriptor_pool != VK_NULL_HANDLE) vkDestroyDescriptorPool(device, descriptor_pool, nullptr);
    if (pipeline_layout != VK_NULL_HANDLE) vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
    if (set_layout != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
    *this = ComputePipelineBundle{};
}

}  // namespace vorn::vulkan
