// The emulated CUDA runtime: range-checked device memory, device
// configuration, streams, failure injection and kernel launches over the grid.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "backends/optix/kernels/fill.h"
#include "backends/optix/platform/device_runtime.h"
#include "backends/optix/platform/emulation.h"
#include "tests/native/test_support.h"

namespace platform = vorn::optix::platform;

namespace {

using vorn::test::message_of;

struct EmulatedCuda : ::testing::Test {
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so these tests never run
        // their calls against a real device.
        ASSERT_TRUE(platform::is_emulated());
        platform::reset_emulated_platform();
    }
    // Needed because tests leave platform-wide settings behind, such as a device count of 0, which
    // would break the next test's allocations.
    void TearDown() override { platform::reset_emulated_platform(); }
};

TEST_F(EmulatedCuda, EveryCopyAndMemsetMustStayInsideOneLiveAllocation) {
    // Usage is compared with this snapshot at the end, so the test checks that it gave back what
    // it took.
    const auto before = platform::emulated_platform_state();
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(platform::cuda_malloc(&a, 64), platform::kCudaSuccess);
    ASSERT_EQ(platform::cuda_malloc(&b, 32), platform::kCudaSuccess);
    EXPECT_EQ(platform::emulated_platform_state().live_bytes, before.live_bytes + 96);
    char* da = static_cast<char*>(a);
    char* db = static_cast<char*>(b);
    std::vector<char> host(128, 7);
    platform::CudaStream stream = nullptr;
    ASSERT_EQ(platform::cuda_stream_create(&stream), platform::kCudaSuccess);
    // A host address posing as a stream handle. The runtime never created it, so using it must
    // give the invalid handle status, 400 in the table below.
    auto* foreign_stream = reinterpret_cast<platform::CudaStream>(host.data());

    using platform::CopyKind;
    struct Case {
        const char* what;
        platform::CudaStatus status;
        // Stored as a callable so that nothing runs while the table is built; the loop below makes
        // the calls in table order.
        std::function<platform::CudaStatus()> call;
    };
    // Status 0 is success, 1 an invalid value and 400 an invalid resource handle. The failing
    // ranges miss narrowly: da + 1 with 64 bytes ends at byte 65 of 64, da + 60 with 8 ends at 68,
    // and db + 8 with 25 ends at 33 of 32. A zero-byte memset passes even on host memory, where
    // one byte is refused.
    const std::vector<Case> cases = {
        {"upload fits", 0, [&] { return platform::cuda_memcpy(da, host.data(), 64, CopyKind::host_to_device); }},
        {"upload one byte past the end", 1, [&] { return platform::cuda_memcpy(da + 1, host.data(), 64, CopyKind::host_to_device); }},
        {"upload to host memory", 1, [&] { return platform::cuda_memcpy(host.data(), host.data() + 64, 4, CopyKind::host_to_device); }},
        {"download fits at an offset", 0, [&] { return platform::cuda_memcpy(host.data(), db + 16, 16, CopyKind::device_to_host); }},
        {"download across two allocations", 1, [&] { return platform::cuda_memcpy(host.data(), da + 60, 8, CopyKind::device_to_host); }},
        {"download from a null pointer", 1, [&] { return platform::cuda_memcpy(host.data(), nullptr, 4, CopyKind::device_to_host); }},
        {"device copy fits", 0, [&] { return platform::cuda_memcpy(da, db, 32, CopyKind::device_to_device); }},
        {"device copy source overruns", 1, [&] { return platform::cuda_memcpy(da, db, 33, CopyKind::device_to_device); }},
        {"memset fits", 0, [&] { return platform::cuda_memset(db, 0, 32); }},
        {"memset overruns", 1, [&] { return platform::cuda_memset(db + 8, 0, 25); }},
        {"memset on host memory", 1, [&] { return platform::cuda_memset(host.data(), 0, 1); }},
        {"zero bytes anywhere", 0, [&] { return platform::cuda_memset(host.data(), 0, 0); }},
        {"async copy on a stream", 0, [&] { return platform::cuda_memcpy_async(da, host.data(), 8, CopyKind::host_to_device, stream); }},
        {"async copy on a foreign stream", 400, [&] { return platform::cuda_memcpy_async(da, host.data(), 8, CopyKind::host_to_device, foreign_stream); }},
        {"async memset overruns", 1, [&] { return platform::cuda_memset_async(da, 0, 65, stream); }},
        {"free of host memory", 1, [&] { return platform::cuda_free(host.data()); }},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the label tells which row it was.
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.status) << c.what;

    EXPECT_EQ(platform::cuda_free(a), platform::kCudaSuccess);
    // Freed memory is no longer a valid copy target.
    EXPECT_EQ(platform::cuda_memcpy(da, host.data(), 4, CopyKind::host_to_device), platform::kCudaErrorInvalidValue);
    // The address left the set of live allocations with the first free, so a second free is
    // reported as an error and b stays usable.
    EXPECT_EQ(platform::cuda_free(a), platform::kCudaErrorInvalidValue);
    EXPECT_EQ(platform::cuda_free(b), platform::kCudaSuccess);
    EXPECT_EQ(platform::cuda_stream_destroy(stream), platform::kCudaSuccess);
    // A destroyed handle is treated like one that never existed.
    EXPECT_EQ(platform::cuda_stream_destroy(stream), platform::kCudaErrorInvalidResourceHandle);
    const auto after = platform::emulated_platform_state();
    EXPECT_EQ(after.live_bytes, before.live_bytes);
    EXPECT_EQ(after.live_streams, before.live_streams);
}

TEST_F(EmulatedCuda, ThrowingHelpersReportRangeViolationsWithTheirStep) {
    // 16 words of 4 bytes make 64 bytes, the size the copies below are measured against.
    auto* d = static_cast<std::uint32_t*>(platform::device_alloc(16 * sizeof(std::uint32_t), "cudaMalloc(buffer)"));
    std::vector<std::uint32_t> host(16, 7);
    platform::copy_host_to_device(d, host.data(), 64, "upload");
    // The pointer is typed, so d + 1 moves 4 bytes and the 64-byte copy would end at byte 68. The
    // step name given by the caller appears in the message.
    EXPECT_EQ(message_of<std::runtime_error>([&] { platform::copy_host_to_device(d + 1, host.data(), 64, "upload"); }),
              "CUDA: upload - invalid argument");
    // The source of a download has to be device memory, and here it is the host vector.
    EXPECT_EQ(message_of<std::runtime_error>([&] { platform::copy_device_to_host(host.data(), host.data(), 4, "download"); }),
              "CUDA: download - invalid argument");
    // d + 15 starts at byte 60, so 8 bytes run 4 past the end.
    EXPECT_EQ(message_of<std::runtime_error>([&] { platform::device_memset(d + 15, 0, 8, "state clear"); }),
              "CUDA: state clear - invalid argument");
    platform::device_free(d);
}

TEST_F(EmulatedCuda, ConfiguredDevicesBoundOrdinalsAndMemory) {
    platform::EmulatedDeviceConfig config;
    config.device_count = 2;
    config.name = "second emulated device";
    config.memory_bytes = 1000;
    // Changes to config have no effect until they are passed in here, which is why the device
    // count of 0 further down needs a second call.
    platform::configure_emulated_devices(config);
    int count = 0;
    EXPECT_EQ(platform::cuda_get_device_count(&count), platform::kCudaSuccess);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(platform::cuda_set_device(1), platform::kCudaSuccess);
    // Ordinals run from 0 to the count minus 1, so with two devices 1 is the last valid one.
    EXPECT_EQ(platform::cuda_set_device(2), platform::kCudaErrorInvalidDevice);
    EXPECT_EQ(platform::device_properties(1).name, "second emulated device");

    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(platform::cuda_malloc(&a, 600), platform::kCudaSuccess);
    std::size_t free_bytes = 0, total = 0;
    ASSERT_EQ(platform::cuda_mem_get_info(&free_bytes, &total), platform::kCudaSuccess);
    EXPECT_EQ(total, 1000u);
    EXPECT_EQ(free_bytes, 400u);
    // 600 of 1000 bytes are taken, so 400 would still fit and 401 is the smallest request that
    // must fail.
    EXPECT_EQ(platform::cuda_malloc(&b, 401), platform::kCudaErrorMemoryAllocation);
    // The largest std::size_t also guards against wrap-around: added to the 600 bytes in use it
    // would come out as 599 and seem to fit into 1000.
    EXPECT_EQ(message_of<std::runtime_error>([] { platform::device_alloc(~std::size_t(0), "big buffer"); }),
              "CUDA: big buffer - out of memory");
    platform::device_free(a);

    config.device_count = 0;
    platform::configure_emulated_devices(config);
    // With no device at all even ordinal 0 gives the no-device error, not the invalid-ordinal one
    // seen above.
    EXPECT_EQ(platform::cuda_set_device(0), platform::kCudaErrorNoDevice);
    EXPECT_STREQ(platform::cuda_error_string(platform::kCudaErrorNoDevice), "no CUDA-capable device is detected");
    // The helper reports an absence of devices as a count of 0 and does not throw.
    EXPECT_EQ(platform::device_count(), 0);
}

TEST_F(EmulatedCuda, InjectedFailureHitsTheNamedCallOrStepOnce) {
    // The text is matched against the step name, so the allocation named "first" goes through and
    // leaves the failure armed. With no status given, the error reads "unknown error".
    platform::inject_failure("cudaMalloc(second)");
    void* first = platform::device_alloc(8, "cudaMalloc(first)");
    EXPECT_EQ(message_of<std::runtime_error>([] { platform::device_alloc(8, "cudaMalloc(second)"); }),
              "CUDA: cudaMalloc(second) - unknown error");
    // The same step now succeeds, because the failure was used up by the call before.
    void* again = platform::device_alloc(8, "cudaMalloc(second)");
    platform::device_free(first);
    platform::device_free(again);

    // A raw runtime call is matched by its own name, and the status given here is the one it
    // returns.
    platform::inject_failure("cudaStreamCreate", platform::kCudaErrorMemoryAllocation);
    platform::CudaStream s = nullptr;
    EXPECT_EQ(platform::cuda_stream_create(&s), platform::kCudaErrorMemoryAllocation);
    // An absolute count works only because SetUp reset the platform; it shows that the failed
    // create left no stream behind.
    EXPECT_EQ(platform::emulated_platform_state().live_streams, 0u);
    ASSERT_EQ(platform::cuda_stream_create(&s), platform::kCudaSuccess);
    EXPECT_EQ(platform::cuda_stream_destroy(s), platform::kCudaSuccess);
}

TEST_F(EmulatedCuda, KernelRunsOverTheWholeGrid) {
    const std::size_t n = 1000;
    auto* d = static_cast<std::uint32_t*>(platform::device_alloc(n * 4, "cudaMalloc(fill)"));
    vorn::optix::kernels::fill_u32(d, n, 0xABCDu);
    // Starts at zero, a value the fill does not write, so a word the kernel or the download missed
    // lowers the count below n.
    std::vector<std::uint32_t> host(n, 0);
    platform::copy_device_to_host(host.data(), d, n * 4, "download");
    EXPECT_EQ(std::count(host.begin(), host.end(), 0xABCDu), static_cast<long>(n));
    // A kernel launch can be made to fail by the kernel's name, and the error comes back as the
    // same exception text as for a memory step.
    platform::inject_failure("fill_u32");
    EXPECT_EQ(message_of<std::runtime_error>([&] { vorn::optix::kernels::fill_u32(d, n, 1); }),
              "CUDA: fill_u32 - unknown error");
    platform::device_free(d);
}

}  // namespace
