// The homogeneous water-column LiDAR check on the device: one parameter
// record through a transient compute pipeline (entry homogeneousWaterLidar of
// the SPIR-V file the caller names), one output block back. Nothing of the
// pipeline outlives the call; no scene is involved.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

#include "core/capabilities/water_lidar_parameters.h"

namespace vorn::vulkan {

class VulkanContext;

// Throws std::runtime_error "Vulkan bathymetric LiDAR: <label> failed (<code>).
// No fallback was performed." for any code but VK_SUCCESS.
void check_bathymetric_vk_result(VkResult code, const char* label);

// Runs the check; every Vulkan object it made is gone when it returns or
// throws.
WaterLidarDebugResult run_bathymetric_lidar(VulkanContext& context, const std::string& spirv_path,
                                            const WaterLidarParameters& parameters);

}  // namespace vorn::vulkan
