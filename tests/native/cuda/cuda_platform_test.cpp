// The emulated CUDA seam: range-checked device memory, failure injection and
// kernel launches over the grid.
#include <gtest/gtest.h>

#include <vector>

#include "backends/optix/kernels/fill.h"
#include "backends/optix/platform/device_runtime.h"
#include "tests/native/test_support.h"

namespace platform = vorn::optix::platform;

namespace {

using vorn::test::message_of;

TEST(EmulatedCuda, CopiesMustStayInsideOneAllocation) {
    ASSERT_TRUE(platform::is_emulated());
    const std::size_t before = platform::live_device_bytes();
    auto* d = static_cast<std::uint32_t*>(platform::device_alloc(16 * sizeof(std::uint32_t), "cudaMalloc(buffer)"));
    EXPECT_EQ(platform::live_device_bytes(), before + 64);
    std::vector<std::uint32_t> host(16, 7);
    platform::copy_host_to_device(d, host.data(), 64, "upload");
    EXPECT_EQ(message_of<std::runtime_error>([&] { platform::copy_host_to_device(d + 1, host.data(), 64, "upload"); }),
              "CUDA: upload - invalid argument");
    EXPECT_EQ(
        message_of<std::runtime_error>([&] { platform::copy_device_to_host(host.data(), host.data(), 4, "download"); }),
        "CUDA: download - invalid argument");
    platform::device_free(d);
    EXPECT_EQ(platform::live_device_bytes(), before);
    // Freed memory is no longer a valid copy target.
    EXPECT_EQ(message_of<std::runtime_error>([&] { platform::copy_host_to_device(d, host.data(), 4, "upload"); }),
              "CUDA: upload - invalid argument");
}

TEST(EmulatedCuda, InjectedFailureHitsTheNamedStepOnce) {
    platform::inject_failure("cudaMalloc(second)");
    void* first = platform::device_alloc(8, "cudaMalloc(first)");
    EXPECT_EQ(message_of<std::runtime_error>([] { platform::device_alloc(8, "cudaMalloc(second)"); }),
              "CUDA: cudaMalloc(second) - injected failure");
    void* again = platform::device_alloc(8, "cudaMalloc(second)");
    platform::device_free(first);
    platform::device_free(again);
}

TEST(EmulatedCuda, KernelRunsOverTheWholeGrid) {
    const std::size_t n = 1000;
    auto* d = static_cast<std::uint32_t*>(platform::device_alloc(n * 4, "cudaMalloc(fill)"));
    vorn::optix::kernels::fill_u32(d, n, 0xABCDu);
    std::vector<std::uint32_t> host(n, 0);
    platform::copy_device_to_host(host.data(), d, n * 4, "download");
    EXPECT_EQ(std::count(host.begin(), host.end(), 0xABCDu), static_cast<long>(n));
    platform::inject_failure("fill_u32");
    EXPECT_EQ(message_of<std::runtime_error>([&] { vorn::optix::kernels::fill_u32(d, n, 1); }),
              "CUDA: fill_u32 - injected failure");
    platform::device_free(d);
}

}  // namespace
