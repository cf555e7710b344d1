// The one test of every checked Vulkan result in this backend.
#pragma once

#include <vulkan/vulkan.h>

#include <string>

namespace vorn::vulkan {

// Returns on VK_SUCCESS; any other code (positive ones such as VK_INCOMPLETE
// included) throws std::runtime_error "Vulkan: <label> failed (<code>)".
void check_vk_result(VkResult result, const std::string& label);

}  // namespace vorn::vulkan
