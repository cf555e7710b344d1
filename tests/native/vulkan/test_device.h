// The device and the shaders the Vulkan tests run on. The project installs
// lavapipe, so a missing device fails the test; with VORN_ALLOW_NO_VULKAN=1
// set it is a skip, which ctest reports as one. The shaders are read from
// the build tree (VORN_SHADER_DIR), whatever the working directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace vorn::test {

inline std::string built_shader(const char* file_name) { return std::string(VORN_SHADER_DIR) + "/" + file_name; }

inline bool vulkan_absence_allowed() {
    const char* allowed = std::getenv("VORN_ALLOW_NO_VULKAN");
    return allowed != nullptr && std::string(allowed) == "1";
}

}  // namespace vorn::test

// Ends the current test (or its SetUp) when no device could be opened.
#define VORN_NO_VULKAN_DEVICE(reason)                                                          \
    do {                                                                                       \
        if (::vorn::test::vulkan_absence_allowed()) {                                          \
            GTEST_SKIP() << "no Vulkan device with ray queries: " << (reason);                 \
        }                                                                                      \
        FAIL() << "no Vulkan device with ray queries (VORN_ALLOW_NO_VULKAN=1 skips): " << (reason); \
    } while (0)
