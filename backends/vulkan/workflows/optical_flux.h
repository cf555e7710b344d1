// The forward photon runs of _engine_vk (irradiance maps and absorbed
// radiation): their pipeline family (three variants on one layout), the
// parameter block and the fixed-point tallies the shader adds into.
#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <vector>

#include "core/capabilities/execution_record.h"
#include "core/capabilities/photon_runs.h"
#include "core/processes/field_program.h"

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
// values, table sizes, primitive fluorescence) and the transport error word
// of the media walk. No push constants.
struct FluxPipelineFamily {
    static constexpr std::uint32_t kBindings = 36;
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
// Bands one dispatch carries per photon; a run over more bands traces the
// same photons once per block of this many (word 124 of the parameter block
// names the block's first band).
inline constexpr std::int32_t kFluxMaxBands = 64;

// One forward photon run, after its own argument checks.
struct FluxRunSpec {
    bool radiation = false;  // the layered absorption grid instead of the maps
    const char* prefix = "";
    const char* run_word = "flux";  // "forward" for the radiation field
    const char* surface_message = "";
    std::int32_t nx = 1, ny = 1;
    std::vector<float> layer_heights;
    std::int64_t photons = 0;
    std::int32_t bands = 0;
    bool per_leaf = false;
    float prob_sun = 1.0f;
    std::int32_t max_bounces = 0;
    std::int32_t max_depth = 16;
    std::int32_t rr_depth = 5;
    std::int32_t terrain_instance_id = -1;
    bool decompose = false;
    PhotonRunProgress progress;
};

// What a run's tallies decode to, before each run picks its results.
struct FluxRunTallies {
    std::vector<float> downwelling, upwelling, downwelling_direct, downwelling_diffuse;
    std::vector<float> grid, entities, terrain, escaped, incident, grid_direct, grid_diffuse;
    std::uint64_t entity_count = 0;
    ExecutionRecord execution;
};

// The Field-program gate of a run and its pipeline slot.
struct FluxGate {
    bool media = false;     // optical media: the media slot
    bool constant = false;  // no media and the constant profile
    FluxVariant variant = FluxVariant::mesh;
    FieldProgramSelection selection;
};

// n unsigned 32.32 fixed-point tallies (low word first) as floats: each
// value in double precision, rounded once.
std::vector<float> decode_fixed_point_accumulators(const std::uint32_t* words, std::size_t n);

}  // namespace vorn::vulkan
