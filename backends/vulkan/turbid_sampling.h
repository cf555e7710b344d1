// The Vulkan Turbid candidate generator: the shared sampler run with
// candidates from the compute shader turbid_sampling.spv, which evaluates the
// host generator's own arithmetic, one invocation per candidate. Every
// device object lives for one sampling call; nothing becomes resident here.
#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/turbid/sampler.h"

namespace vorn::vulkan {

class VulkanContext;

// The sampling pipeline of one call, handed to every batch.
struct TurbidSamplingPipeline {
    VulkanContext* context = nullptr;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;

    // Pipeline, pipeline layout, then set layout, each when made.
    void destroy() noexcept;
};

// The push block of turbid_sampling.spv (64 bytes).
struct TurbidSamplingPushConstants {
    std::uint32_t triangle_count = 0;
    std::uint32_t seed = 0;  // the owner's candidate stream key
    std::uint32_t leaf_angle_distribution = 0;
    std::int32_t orientation = 1;
    std::uint32_t first = 0;  // candidate index of the batch's first record
    std::uint32_t count = 0;
    std::uint32_t pad0[2] = {0, 0};
    float box_min[3] = {0, 0, 0};
    std::uint32_t pad1 = 0;
    float box_max[3] = {0, 0, 0};
    std::uint32_t pad2 = 0;
};
static_assert(sizeof(TurbidSamplingPushConstants) == 64, "turbid_sampling push block");

// Throws std::runtime_error "Vulkan Turbid sampling: <label> failed (<code>)"
// for any result but VK_SUCCESS.
void check_turbid_sampling_result(VkResult result, const char* label);

// Fills `pipeline` from the SPIR-V file at `path` (load_checked_spirv,
// pipelines.h, with the subject "Vulkan Turbid sampling shader"). Whatever it
// made stays in `pipeline` for the caller's destroy, also when it throws.
void create_turbid_sampling_pipeline(VulkanContext& context, const std::string& path,
                                     TurbidSamplingPipeline& pipeline);

// Work groups of 128 candidates covering `count` records: along x up to the
// device's limit, continued along y (the shader skips the surplus).
std::array<std::uint32_t, 3> turbid_sampling_groups(std::uint64_t count, const std::uint32_t (&limits)[3]);

// The generator of one batch: candidates[j] becomes candidate first + j of
// the owner, j < count, from one synchronous dispatch.
void dispatch_turbid_sampling_candidates(const TurbidSamplingPipeline& pipeline, const TurbidOwnerPlan& owner,
                                         std::uint32_t first, TurbidCandidate* candidates, std::size_t count);

// The shared sampler with this generator, identity {vulkan,
// "vulkan.slang.turbid_sampling", native}; the pipeline is made from `path`
// for this call and destroyed on every path.
TurbidSamplePool sample_turbid_candidates_vulkan(VulkanContext& context, const std::string& path,
                                                 const TurbidDomainView& view);

}  // namespace vorn::vulkan
