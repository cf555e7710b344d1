// The Vulkan Turbid candidate generator: its work-group geometry within the
// device's limits, and a batch split over y that gives the host generator's
// candidates index for index.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "backends/vulkan/context.h"
#include "backends/vulkan/turbid_sampling.h"
#include "tests/native/turbid_domain_fixtures.h"
#include "tests/native/vulkan/test_device.h"

namespace {

using namespace vorn;
using namespace vorn::vulkan;

std::int64_t ulp_distance(float a, float b) {
    std::int32_t ia, ib;
    std::memcpy(&ia, &a, 4);
    std::memcpy(&ib, &b, 4);
    const std::int64_t oa = ia < 0 ? -std::int64_t(ia & 0x7FFFFFFF) : ia;
    const std::int64_t ob = ib < 0 ? -std::int64_t(ib & 0x7FFFFFFF) : ib;
    return std::llabs(oa - ob);
}

TEST(VulkanTurbidSamplingGroups, WithinTheWorkGroupLimit) {
    const std::uint32_t minimum[3] = {65535, 65535, 65535};
    EXPECT_EQ(turbid_sampling_groups(128, minimum), (std::array<std::uint32_t, 3>{1, 1, 1}));
    EXPECT_EQ(turbid_sampling_groups(129, minimum), (std::array<std::uint32_t, 3>{2, 1, 1}));
    EXPECT_EQ(turbid_sampling_groups(65535ull * 128, minimum), (std::array<std::uint32_t, 3>{65535, 1, 1}));
    // One candidate more than a row of groups holds continues along y.
    EXPECT_EQ(turbid_sampling_groups(65535ull * 128 + 1, minimum), (std::array<std::uint32_t, 3>{65535, 2, 1}));
    EXPECT_EQ(turbid_sampling_groups(std::uint64_t{0xFFFFFFFFu}, minimum),
              (std::array<std::uint32_t, 3>{65535, 513, 1}));
}

TEST(VulkanTurbidSampling, ASplitBatchGivesTheHostCandidates) {
    std::unique_ptr<VulkanContext> ctx;
    try {
        ctx = std::make_unique<VulkanContext>(0, "");
    } catch (const std::exception& e) {
        VORN_NO_VULKAN_DEVICE(e.what());
    }
    // A device that allows three groups along x: 1,000 candidates take 3 x 3.
    ctx->limits.max_compute_work_group_count[0] = 3;
    test::CubeDomain domain(64);
    domain.component.leaf_angle_distribution = 3;  // a de Wit code through the fixed-point inversion
    const TurbidSamplingPlan plan = plan_turbid_sampling(domain.view);
    ASSERT_EQ(plan.owners.size(), 1u);
    TurbidSamplingPipeline pipeline;
    create_turbid_sampling_pipeline(*ctx, test::built_shader("turbid_sampling.spv"), pipeline);
    constexpr std::uint32_t first = 4000000000u;  // indices near the top of the stream
    std::vector<TurbidCandidate> device(1000);
    dispatch_turbid_sampling_candidates(pipeline, plan.owners[0], first, device.data(), device.size());
    pipeline.destroy();
    const TurbidGeneratorOwner owner = plan.owners[0].generator_owner();
    std::size_t accepted = 0;
    for (std::uint32_t j = 0; j < device.size(); ++j) {
        const TurbidCandidate host = turbid_sampling::make_candidate(owner, first + j);
        const TurbidCandidate& d = device[j];
        ASSERT_EQ(d.index, first + j);
        ASSERT_EQ(d.status, host.status) << j;
        EXPECT_EQ(std::memcmp(&d.x, &host.x, 12), 0) << "position of candidate " << j;
        EXPECT_LE(ulp_distance(d.nx, host.nx), 4) << j;
        EXPECT_LE(ulp_distance(d.ny, host.ny), 4) << j;
        EXPECT_LE(ulp_distance(d.nz, host.nz), 4) << j;
        accepted += d.status == 1;
    }
    EXPECT_EQ(accepted, device.size()) << "every point of the cube's own box is inside it";
}

}  // namespace
