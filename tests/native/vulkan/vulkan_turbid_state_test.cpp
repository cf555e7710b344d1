// The Turbid state reduction on the pinned turbid_state shader: one group per
// owner in owner order, the requested fields in request order (a repeated one
// twice), leaf-area weighted moments of the sunlit and shaded sides.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "backends/vulkan/buffer.h"
#include "backends/vulkan/context.h"
#include "backends/vulkan/turbid_state.h"
#include "tests/native/vulkan/test_device.h"

namespace {

using namespace vorn;
using namespace vorn::vulkan;

// Lays six hand-made samples out as a state image, runs run_turbid_state_reduction over them on a
// device and compares each returned group with the same weighted sums taken in double on the host.
// The samples travel as the float image, one convergence word each and the offsets that cut them
// into owners. Order ties the two sides together: group o is checked against offsets[o], and entry
// j of its fields against fields[j].
struct Sample {
    float p, weight, sunlit6, shaded6, sunlit3, shaded3;
    std::uint32_t convergence;
};

TEST(VulkanTurbidState, ReducesEachOwnerAndField) {
    std::unique_ptr<VulkanContext> ctx;
    try {
        ctx = std::make_unique<VulkanContext>(0, "");
    } catch (const std::exception& e) {
        VORN_NO_VULKAN_DEVICE(e.what());
    }
    // Owners of 2, 3 and 1 samples.
    const std::vector<Sample> samples = {
        {1.0f, 1.0f, 300, 0, 10, 0, 3}, {0.0f, 3.0f, 0, 290, 0, 20, 1},                                 // owner 0
        {0.5f, 2.0f, 301, 299, 4, 8, 3}, {0.25f, 1.0f, 305, 295, 2, 6, 3}, {1.0f, 1.0f, 303, 0, 1, 0, 2},  // owner 1
        {0.75f, 0.5f, 310, 280, 5, 1, 3},                                                                  // owner 2
    };
    // Owner o holds samples offsets[o] up to but not including offsets[o + 1], so three owners
    // need four entries; owner 1 is samples 2, 3 and 4.
    const std::uint64_t offsets[4] = {0, 2, 5, 6};
    const std::uint32_t n = static_cast<std::uint32_t>(samples.size());
    // 32 planes of n floats, one plane per quantity. With n = 6, sample 2's sunlit6 of 301 lands
    // at 7 * 6 + 2 = 44 and its shaded6 of 299 at 22 * 6 + 2 = 134.
    std::vector<float> image(32 * n, 0.0f);
    std::vector<std::uint32_t> convergence(n);
    for (std::uint32_t s = 0; s < n; ++s) {
        image[s] = samples[s].p;
        image[31 * n + s] = samples[s].weight;
        image[(1 + 6) * n + s] = samples[s].sunlit6;
        image[(16 + 6) * n + s] = samples[s].shaded6;
        image[(1 + 3) * n + s] = samples[s].sunlit3;
        image[(16 + 3) * n + s] = samples[s].shaded3;
        convergence[s] = samples[s].convergence;
    }
    constexpr VkMemoryPropertyFlags host = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    Buffer state(*ctx, 128 * n, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, host);
    Buffer words(*ctx, 4 * n, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, host);
    Buffer owners(*ctx, sizeof offsets, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, host);
    state.upload(image.data(), 128 * n);
    words.upload(convergence.data(), 4 * n);
    owners.upload(offsets, sizeof offsets);
    ComputePipelineBundle bundle;
    const std::vector<std::uint8_t> fields = {6, 3, 6};
    const std::vector<TurbidOwnerGroup> groups = run_turbid_state_reduction(
        *ctx, test::built_shader("turbid_state.spv"), state, words, owners, n, 3, fields, bundle);
    bundle.destroy(ctx->device);
    ASSERT_EQ(groups.size(), 3u);
    // Only a word of 3 counts as converged: owner 0 has 3 and 1, which gives 1; owner 1 has 3, 3
    // and 2, which gives 2.
    const std::uint64_t converged[3] = {1, 2, 1};
    for (std::size_t o = 0; o < 3; ++o) {
        const TurbidOwnerGroup& g = groups[o];
        double area = 0, lit = 0;
        for (std::uint64_t s = offsets[o]; s < offsets[o + 1]; ++s) area += samples[s].weight;
        // Needs the finished area, hence a second loop. Owner 1: 2/4 * 0.5 + 1/4 * 0.25 + 1/4 * 1
        // = 0.5625.
        for (std::uint64_t s = offsets[o]; s < offsets[o + 1]; ++s) lit += samples[s].weight / area * samples[s].p;
        EXPECT_EQ(g.instance_id, 0u);
        EXPECT_DOUBLE_EQ(g.leaf_area, area);
        EXPECT_EQ(g.support, offsets[o + 1] - offsets[o]);
        EXPECT_EQ(g.converged, converged[o]);
        EXPECT_NEAR(g.p_sun, lit, 1e-7);
        ASSERT_EQ(g.fields.size(), 3u);
        for (std::size_t j = 0; j < 3; ++j) {
            const bool temperature = fields[j] == 6;
            double mean = 0, sunlit = 0, shaded = 0, second = 0;
            for (std::uint64_t s = offsets[o]; s < offsets[o + 1]; ++s) {
                const Sample& x = samples[s];
                const double l = x.weight / area, a = temperature ? x.sunlit6 : x.sunlit3,
                             b = temperature ? x.shaded6 : x.shaded3;
                mean += l * (x.p * a + (1 - x.p) * b);
                sunlit += l * x.p * a;
                shaded += l * (1 - x.p) * b;
                second += l * (x.p * a * a + (1 - x.p) * b * b);
            }
            // Until here each side's sum is relative to the whole leaf area; dividing by the
            // side's own fraction makes it a mean over that side. Owner 0, field 6: 0.25 * 300 =
            // 75, and 75 / 0.25 = 300. The guards avoid 0 / 0 for an owner wholly in shade or in
            // sun.
            if (lit > 0) sunlit /= lit;
            if (lit < 1) shaded /= 1 - lit;
            const TurbidFieldMoments& m = g.fields[j];
            EXPECT_EQ(m.field, fields[j]);
            EXPECT_NEAR(m.mean, mean, 1e-6 * mean) << o << " " << j;
            EXPECT_NEAR(m.sunlit_mean, sunlit, 1e-6 * sunlit + 1e-9) << o << " " << j;
            EXPECT_NEAR(m.shaded_mean, shaded, 1e-6 * shaded + 1e-9) << o << " " << j;
            EXPECT_NEAR(m.second_moment, second, 1e-6 * second) << o << " " << j;
            EXPECT_GE(m.variance, 0.0);
        }
        // A field asked for twice gives the same moments twice.
        EXPECT_EQ(g.fields[0].mean, g.fields[2].mean);
        EXPECT_EQ(g.fields[0].variance, g.fields[2].variance);
    }
    // Owner 0: all its sunlit area at 300, all its shaded area at 290.
    EXPECT_DOUBLE_EQ(groups[0].fields[0].sunlit_mean, 300.0);
    EXPECT_DOUBLE_EQ(groups[0].fields[0].shaded_mean, 290.0);
}

}  // namespace
