// The pipeline-cache file: the driver's cache blob, one file per device model
// and cache format, read at context construction and replaced atomically.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vorn::vulkan {

inline constexpr std::uint64_t kMaxPipelineCacheBytes = 268435456;  // 256 MiB

// "pipeline-<vendor:8 hex>-<device:8 hex>-<cache uuid:32 hex>.bin".
std::string pipeline_cache_file_name(std::uint32_t vendor_id, std::uint32_t device_id,
                                     const std::uint8_t (&uuid)[VK_UUID_SIZE]);
std::string pipeline_cache_file_name(VkPhysicalDevice device);

// The file's bytes, or nothing when it is missing, empty, larger than the
// limit or unreadable. Never throws.
std::vector<std::uint8_t> read_pipeline_cache_file(const std::string& path) noexcept;

// Writes `data` to a temporary file beside `path` (created exclusively, never
// through a link), flushes it to disk and renames it over `path`. On any
// failure the temporary file is removed, `path` is untouched, and the result
// is false. Never throws.
bool write_pipeline_cache_file(const std::string& path, const std::vector<std::uint8_t>& data) noexcept;

// Absolute path of the cache file for `directory` (created with its parents);
// empty when `directory` is empty or cannot be created. Throws the file-system
// error when the directory cannot be made absolute.
std::string prepare_pipeline_cache_path(const std::string& directory, VkPhysicalDevice device);

}  // namespace vorn::vulkan
