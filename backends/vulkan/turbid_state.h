// Turbid states on the Vulkan device: the pinned turbid_state.spv (loaded
// only when its SHA-256 is the one built into the module), its per-owner
// reduction of a state image and the weighted-reduction test.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "backends/vulkan/pipelines.h"
#include "core/turbid/owner_group.h"

namespace vorn::vulkan {

class Buffer;
class VulkanContext;
class VulkanSceneManager;

// The SHA-256 the build recorded for `file_name` (kBuiltShaderDigests).
const char* built_shader_digest(const char* file_name);

// The words of a pinned artifact. Throws std::runtime_error "Vulkan resident
// Turbid artifact '<name>' is missing. ...", "invalid Vulkan resident Turbid
// artifact '<name>'. ..." (below 20 bytes, not whole words, unreadable, or a
// first word other than the little-endian SPIR-V magic number) or "Vulkan
// resident Turbid artifact '<name>' hash is stale or unpinned. ...", each
// ending "No fallback was performed." A short file is never hashed.
std::vector<std::uint32_t> load_pinned_turbid_artifact(const std::string& path, const char* name,
                                                       const char* pinned_digest);

// The device moments of one owner and field (36 bytes, the shader's record).
// The variance comes from the shader's double sums, not from the two float
// moments: near-uniform values lose their spread in their difference.
struct TurbidMomentsRecord {
    float leaf_area = 0;
    float mean = 0;
    float sunlit_mean = 0;
    float shaded_mean = 0;
    float second_moment = 0;
    std::uint32_t support = 0;
    std::uint32_t converged = 0;
    float sunlit_fraction = 0;
    float variance = 0;
};
static_assert(sizeof(TurbidMomentsRecord) == 36, "turbid_state record");

// One group per owner, in owner order, with the moments of `fields` in
// request order (instance and model ids zero). The state (32 slot-major
// blocks of `samples` floats), convergence words and owner offsets (owners +
// 1 u64) are bound as they are. `bundle` holds the scene manager's
// turbid_state pipeline: made from the pinned file at `path` when empty,
// left empty when that fails.
std::vector<TurbidOwnerGroup> run_turbid_state_reduction(VulkanContext& context, const std::string& path,
                                                         const Buffer& state, const Buffer& convergence,
                                                         const Buffer& owner_offsets, std::uint32_t samples,
                                                         std::uint32_t owners, const std::vector<std::uint8_t>& fields,
                                                         ComputePipelineBundle& bundle);

// The host image of a weighted reduction's values and weights (one owner,
// temperature), reduced on the device: mean, sunlit mean, shaded mean,
// second moment, variance.
std::array<double, 5> reduce_weighted_turbid_values(VulkanSceneManager& scene, const std::vector<float>& values,
                                                    const std::vector<float>& weights);

}  // namespace vorn::vulkan
