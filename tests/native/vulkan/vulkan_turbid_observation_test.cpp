// Resident Turbid fields merged for one backward image on the device: each
// field's bins and spectra land at the offsets of its cells.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <numeric>
#include <vector>

#include "backends/vulkan/context.h"
#include "backends/vulkan/turbid_observation_fields.h"
#include "tests/native/vulkan/test_device.h"

namespace {

using namespace vorn;
using vulkan::ResidentFieldEntry;
using vulkan::VulkanTurbidDevice;

// Merges two small fields into one set of buffers on the device and reads the result back to check
// where every float landed. The fixture makes a Vulkan context for each test, floats() fills
// buffers with ascending values, and read() brings a buffer back to the host. The test records the
// merge in one submission, then compares bins, front and back spectra with the ramps they were
// filled from. Buffers are locals of the test body, so they are released before the fixture's
// context.
struct VulkanObservationMerge : ::testing::Test {
    std::unique_ptr<vulkan::VulkanContext> context;
    void SetUp() override {
        try {
            context = std::make_unique<vulkan::VulkanContext>(0, "");
        } catch (const std::exception& e) {
            VORN_NO_VULKAN_DEVICE(e.what());
        }
    }
    // A buffer of `n` floats first, first + 1, ...
    VulkanTurbidDevice::Buffer floats(std::size_t n, float first) const {
        std::vector<float> v(n);
        std::iota(v.begin(), v.end(), first);
        VulkanTurbidDevice::Buffer b = VulkanTurbidDevice{context.get()}.allocate(n * sizeof(float), "test");
        // An empty buffer is allocated all the same, but there is nothing to upload to it.
        if (n != 0) b->upload(v.data(), n * sizeof(float));
        return b;
    }
    std::vector<float> read(const VulkanTurbidDevice::Buffer& b) const {
        // The buffer must hold a whole number of floats, because the download writes all b->size()
        // bytes into v.
        std::vector<float> v(b->size() / sizeof(float));
        b->download(v.data(), b->size());
        return v;
    }
};

TEST_F(VulkanObservationMerge, BinsAndSpectraLandAtTheOffsetsOfTheirCells) {
    constexpr std::int32_t kBands = 3;
    const std::size_t bin_floats = 32 * 8, source_floats = 32 * kBands;  // per cell
    ResidentFieldEntry a, b, merged;
    a.cell_count = 10;
    b.cell_count = 5;
    a.bins = floats(10 * bin_floats, 0);
    b.bins = floats(5 * bin_floats, 1e6f);
    a.front_source = floats(10 * source_floats, 0);
    b.front_source = floats(5 * source_floats, 2e6f);
    a.back_source = floats(10 * source_floats, 0.5f);
    b.back_source = floats(5 * source_floats, 3e6f);
    // The targets start as their own ramp, -1, 0, 1 and so on, so a float the merge never wrote
    // differs from the expected one at each index.
    merged.bins = floats(15 * bin_floats, -1);
    merged.front_source = floats(15 * source_floats, -1);
    merged.back_source = floats(15 * source_floats, -1);
    context->submit_immediate([&](VkCommandBuffer cmd) {
        // The offsets count cells, not bytes: b starts at cell 10, right after the 10 cells of a.
        vulkan::record_observation_merge(cmd, {&a, &b}, {0, 10}, merged, kBands);
        // Makes the transfer writes visible to the host, which reads the merged buffers next.
        VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_TRANSFER_WRITE_BIT,
                                VK_ACCESS_HOST_READ_BIT};
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0,
                             nullptr, 0, nullptr);
    });
    // The second field's bins start at byte 10,240 and its spectra at
    // 1,280 x bands bytes, each a copy of the whole block.
    const std::vector<float> bins = read(merged.bins), front = read(merged.front_source),
                             back = read(merged.back_source);
    EXPECT_EQ(10 * bin_floats * sizeof(float), 10240u);
    EXPECT_EQ(10 * source_floats * sizeof(float), 1280u * kBands);
    // Exact equality is fair here, since all the ramp values, up to about 3,000,479, are below
    // 2^24 and fit a float without rounding.
    for (std::size_t i = 0; i < 10 * bin_floats; ++i) ASSERT_EQ(bins[i], static_cast<float>(i)) << i;
    for (std::size_t i = 0; i < 5 * bin_floats; ++i) ASSERT_EQ(bins[10 * bin_floats + i], 1e6f + i) << i;
    for (std::size_t i = 0; i < 10 * source_floats; ++i) {
        ASSERT_EQ(front[i], static_cast<float>(i));
        ASSERT_EQ(back[i], 0.5f + static_cast<float>(i));
    }
    for (std::size_t i = 0; i < 5 * source_floats; ++i) {
        ASSERT_EQ(front[10 * source_floats + i], 2e6f + i) << i;
        ASSERT_EQ(back[10 * source_floats + i], 3e6f + i) << i;
    }
}

}  // namespace
