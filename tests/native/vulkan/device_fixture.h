// A test on the project's Vulkan device: SetUp opens the context, or ends the
// test as VORN_NO_VULKAN_DEVICE says. A fixture that needs more calls this
// SetUp first and returns when no context was opened; its own members (a
// scene manager, buffers) are destroyed before the context.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "backends/vulkan/context.h"
#include "tests/native/vulkan/test_device.h"

namespace vorn::test {

class VulkanDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(shader)) << shader;
        try {
            context_ = std::make_unique<vulkan::VulkanContext>(0, "");
        } catch (const std::exception& e) {
            VORN_NO_VULKAN_DEVICE(e.what());
        }
    }

    bool opened() const { return context_ != nullptr; }

    const std::string shader = built_shader("trace_closest.spv");
    std::unique_ptr<vulkan::VulkanContext> context_;
};

}  // namespace vorn::test
