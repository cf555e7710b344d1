// The forward photon runs of _engine_vk (irradiance maps and absorbed
// radiation): their pipeline family (three variants on one layout), the
// parameter block and the fixed-point tallies the shader adds into.
#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <vector>

namespace vorn::vulkan {

// Variants in the order of their pipeline slots.
enum class FluxVariant : int { mesh = 0, constant, media };
inline constexpr int kFluxVariantCount = 3;

// The slot of a run: media first, then the constant profile.
FluxVariant select_flux_variant(bool media, bool constant);
// forward_flux_constant.spv for the constant slot, else forward_flux.spv.
const char* flux_variant_file(FluxVariant variant);

// One set layout: the acceleration structure, the 29 tables and tallies of
// the runs, then the five shading tables the Property-field resolution
// shares with the backward image (thermal closures, StateField resources and
// values, table sizes, primitive fluorescence). No push constants.
struct FluxPipelineFamily {
    static constexpr std::uint32_t kBindings = 35;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    std::array<VkPipeline, kFluxVariantCount> variants{};  // by FluxVariant

    // Destroys the mesh, constant and media pipelines, then the layouts.
    void destroy(VkDevice device) noexcept;
};

// The 192-byte parameter block, as 48 words (word = byte offset / 4).
using FluxParameterBlock = std::array<std::int32_t, 48>;
static_assert(sizeof(FluxParameterBlock) == 192, "the flux parameter block is 192 bytes");

// Photons per dispatch: (2^21 + 63) / 64 groups stay within every device's
// work-group limit in x.
inline constexpr std::int64_t kFluxBatchPhotons = 2097152;
// Bands one photon carries through the shader.
inline constexpr std::int32_t kFluxMaxBands = 64;

// n unsigned 32.32 fixed-point tallies (low word first) as floats: each
// value in double precision, rounded once.
std::vector<float> decode_fixed_point_accumulators(const std::uint32_t* words, std::size_t n);

}  // namespace vorn::vulkan
