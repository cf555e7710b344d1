#include "backends/vulkan/pipelines.h"

#include <spirv-tools/libspirv.hpp>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace vorn::vulkan {

std::vector<std::uint32_t> load_spirv_file(const std::string& path) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (!std::filesystem::exists(status)) throw std::runtime_error("Vulkan shader not found: " + path);
    if (!std::filesystem::is_regular_file(status)) throw std::runtime_error("Invalid SPIR-V shader: " + path);
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("Failed to read SPIR-V shader: " + path);
    const std::streamoff size = in.tellg();
    if (size <= 0 || size % 4 != 0) throw std::runtime_error("Invalid SPIR-V shader: " + path);
    std::vector<std::uint32_t> words(static_cast<std::size_t>(size / 4), 0u);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(words.data()), size);
    if (!in) throw std::runtime_error("Failed to read SPIR-V shader: " + path);
    // Drivers trust the module they are given: a damaged one can crash the
    // process inside vkCreateShaderModule or at pipeline creation.
    const std::string problem = spirv_validation_error(words);
    if (!problem.empty()) throw std::runtime_error("Invalid SPIR-V shader: " + path + ": " + problem);
    return words;
}

std::string spirv_validation_error(const std::vector<std::uint32_t>& words) {
    spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_2);
    std::string first;
    tools.SetMessageConsumer([&first](spv_message_level_t level, const char*, const spv_position_t& position,
                                      const char* message) {
        if (!first.empty() || level > SPV_MSG_ERROR) return;
        first = std::string(message ? message : "") + " (word " + std::to_string(position.index) + ")";
    });
    if (tools.Validate(words)) return {};
    return first.empty() ? std::string("not a valid SPIR-V module") : first;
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
