/*
 * Anything but VK_SUCCESS becomes an exception; the cast to long long makes the message show a
 * plain number.
 */
#include "backends/vulkan/vk_result.h"

#include <stdexcept>

namespace vorn::vulkan {

void check_vk_result(VkResult result, const std::string& label) {
    if (result == VK_SUCCESS) return;
    throw std::runtime_error("Vulkan: " + label + " failed (" +
                             std::to_string(static_cast<long long>(result)) + ")");
}

}  // namespace vorn::vulkan
