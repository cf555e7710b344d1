// The backward optical image of _engine_vk: its persistent buffer set, its
// pipeline family (eleven variants on one layout) and the pure rules the run
// applies (variant choice, chunk geometry, standard error).
#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backends/vulkan/buffer.h"

namespace vorn::vulkan {

// Grow-only buffers of the backward optical run, kept between runs.
struct OpticalBufferSet {
    static constexpr std::size_t kSlots = 40;
    using Slots = std::array<std::unique_ptr<Buffer>, kSlots>;
    Slots slots;

    OpticalBufferSet() = default;
    ~OpticalBufferSet();  // releases the slots from the last to the first
    OpticalBufferSet(const OpticalBufferSet&) = delete;
    OpticalBufferSet& operator=(const OpticalBufferSet&) = delete;
};

// Variants in the order of their pipeline slots.
enum class OpticalVariant : int {
    plain = 0,
    constant,
    state,
    sampled,
    thermal,
    thermal_constant,
    thermal_sampled,
    homogeneous,
    turbid,
    turbid_reflected,
    turbid_reflected_sampled,
};
inline constexpr int kOpticalVariantCount = 11;

// What the run asks of the family.
struct OpticalVariantRequest {
    std::uint64_t index = 0;  // must be 0
    bool turbid = false;
    bool constant = false;
    bool sampled = false;
    std::uint8_t workflow = 1;  // Field-program workflow code of the compiler's requirements
    std::uint8_t profile = 0;   // 0 constant, 1 sampled, 2 reconstructed, 3 state
    bool homogeneous = false;
};

// The variant of a request, after its consistency checks (std::out_of_range,
// std::invalid_argument, or the Field-program mismatch as std::runtime_error).
OpticalVariant select_optical_variant(const OpticalVariantRequest& request);

// SPIR-V file, entry point and "disable optimisation" flag of a variant.
const char* optical_variant_file(OpticalVariant variant);
const char* optical_variant_entry(OpticalVariant variant, bool turbid);
bool optical_variant_unoptimised(OpticalVariant variant, bool turbid);

// The SPIR-V file that stands as the run's Field-program artifact: the
// homogeneous file, the Turbid variant's own file, the state file, or
// backward_optical[_thermal][_constant|_sampled].spv by workflow and profile.
std::string optical_identity_file(OpticalVariant variant, const OpticalVariantRequest& request);

// The wavefront pipelines, in the order of their slots.
enum class OpticalWavefrontPipeline : int { trace = 0, diffuse_trace, resolve };
inline constexpr int kOpticalWavefrontCount = 3;

// SPIR-V file and entry point of a wavefront pipeline.
const char* optical_wavefront_file(OpticalWavefrontPipeline pipeline);
const char* optical_wavefront_entry(OpticalWavefrontPipeline pipeline);

// What decides whether a backward image takes the wavefront path.
struct OpticalWavefrontFacts {
    bool media = false;      // Turbid or homogeneous media
    bool thermal = false;    // the thermal surface variants (no Turbid media, profile not state)
    bool no_fields = true;   // no texture and no StateField resource
    std::int32_t radiance_mode = 0;
    bool terrain_following = false;
    std::int32_t repetitions = 0;
    bool standard_error = false;
    bool event_aov = false;
    bool scattering_order = false;
    bool sif_faces_bound = false;  // both face-resolved fluorescence StateField slots bound
};

// The wavefront path serves the plainest runs: surfaces without media or
// Fields, reflected light, no repetition or terrain following, the radiance
// alone.
bool optical_wavefront_path(const OpticalWavefrontFacts& facts);

// The optical family: one set layout (acceleration structure + 45 storage
// buffers), one pipeline layout without push constants, the variant slots
// and the three wavefront slots.
struct OpticalPipelineFamily {
    static constexpr std::uint32_t kBindings = 46;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    std::array<VkPipeline, kOpticalVariantCount> variants{};
    std::array<VkPipeline, kOpticalWavefrontCount> wavefront{};  // by OpticalWavefrontPipeline

    // Destroys the variants (plain, constant, state, sampled, thermal, thermal
    // constant, thermal sampled, homogeneous, Turbid, Turbid reflected, Turbid
    // reflected sampled), the wavefront pipelines, then the layouts.
    void destroy(VkDevice device) noexcept;
};

// Rows per chunk: a chunk holds at most 4,194,304 pixel x sample x
// band-group work items, at least one row and at most the image.
std::uint32_t optical_chunk_rows(std::uint32_t samples_per_pass, std::uint32_t band_groups, std::uint32_t width,
                                 std::uint32_t height);

// Standard error of the mean of `spp` samples from their summed squared
// deviations, in place: sqrt(max(0, v) / (N (N - 1))), 0 for N < 2.
void compute_standard_error(std::vector<float>& values, std::int32_t spp);

// The 256-byte parameter block, as 64 words.
using OpticalParameterBlock = std::array<std::int32_t, 64>;

}  // namespace vorn::vulkan
