// The energy-balance runs of _engine_vk: irradiance and absorbed radiation on
// the faces of every scene primitive, one work group per primitive. Its
// pipeline family, persistent buffer set, device records and push constants;
// the runs themselves are members of VulkanSceneManager.
#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "backends/vulkan/buffer.h"
#include "backends/vulkan/pipelines.h"
#include "core/capabilities/element_absorption.h"
#include "core/capabilities/optical_result.h"

namespace vorn::vulkan {

// The estimators of the family, one pipeline each.
enum class EnergyBalanceVariant : std::size_t {
    radiation = 0,           // multiple scattering, closures through their Property fields
    radiation_constant = 1,  // the same with closures straight from the spectral table
    partition = 2,           // the radiation field with the absorption partition
    element = 3,             // one band, first hit: irradiance as the CPU and CUDA modules give it
};
inline constexpr std::size_t kEnergyBalanceVariants = 4;
const char* energy_balance_variant_file(EnergyBalanceVariant variant);

// Binding 0 the scene's structure, 1 to 42 storage buffers: 29 the world
// primitive of each structure primitive, 30 to 34 the rest of the surface
// shading tables (thermal closures, StateField resources and values, the
// shading-table words, primitive fluorescence spectra), 35 to 41 the mesh,
// instance and material-to-medium tables the walk through optical media
// reads, 42 the transport error word of that walk.
inline constexpr std::uint32_t kEnergyBalanceBindings = 43;

// Bands of one dispatch.
inline constexpr std::int32_t kEnergyBalanceBlockBands = 32;

// Layouts, the pipelines, the persistent pool and set, and the seconds spent
// creating pipelines and dispatching.
struct EnergyBalancePipelineFamily {
    ComputePipelineBundle bundle;  // layouts, pool and set; its own pipeline slot stays empty
    std::array<VkPipeline, kEnergyBalanceVariants> pipelines{};
    double pipeline_create_jit_seconds = 0.0;
    double dispatch_seconds = 0.0;
    void destroy(VkDevice device) noexcept;
};

// Grow-only buffers of the energy-balance runs, one slot per storage binding
// (slot k binds binding k + 1), kept between runs.
struct EnergyBalanceBufferSet {
    static constexpr std::size_t kSlots = kEnergyBalanceBindings - 1;
    std::array<std::unique_ptr<Buffer>, kSlots> slots;

    EnergyBalanceBufferSet() = default;
    ~EnergyBalanceBufferSet();  // releases the slots from the last to the first
    EnergyBalanceBufferSet(const EnergyBalanceBufferSet&) = delete;
    EnergyBalanceBufferSet& operator=(const EnergyBalanceBufferSet&) = delete;
};

// One world primitive as the shaders read it (binding 1), 144 bytes.
struct EnergyBalancePrimitiveRecord {
    float a[4], b[4], c[4];  // world corners, fourth word 0
    float normal[4];         // unit geometric normal
    float uv[3][4];          // texture coordinates of the corners in the first two words
    std::int32_t closure_index;
    std::uint32_t has_texcoords;
    std::int32_t material_type;
    std::int32_t spectral_offset;
    std::int32_t surface_id;
    std::int32_t zero[3];
};
static_assert(sizeof(EnergyBalancePrimitiveRecord) == 144, "energy-balance primitive record is 144 bytes");
static_assert(offsetof(EnergyBalancePrimitiveRecord, uv) == 64 &&
              offsetof(EnergyBalancePrimitiveRecord, closure_index) == 112);

// The push constants of every energy-balance shader (energy_balance_layout.glsl), 96 bytes.
struct EnergyBalancePushConstants {
    std::uint32_t primitive_count;
    std::int32_t n_samples;
    std::int32_t n_bands;
    std::int32_t band_type;
    std::uint32_t two_sided;
    std::int32_t repetitions;
    std::int32_t seed_word;
    std::uint32_t dispatch_width;
    float sun_direction[3];
    float cell_x;
    float cell_y;
    float has_sun;
    float has_sky_table;
    float max_depth;
    std::int32_t medium_count;
    std::int32_t spectral_length;
    std::int32_t band_offset;
    std::int32_t band_wavelength_count;
    float top_z;
    std::int32_t estimator;  // 0 the radiation field, 1 first-hit element irradiance
    std::uint32_t first_primitive;  // of this submission
    std::uint32_t end_primitive;    // one past the submission's last
};
static_assert(sizeof(EnergyBalancePushConstants) == 96, "energy-balance push constants are 96 bytes");
static_assert(offsetof(EnergyBalancePushConstants, sun_direction) == 32 &&
              offsetof(EnergyBalancePushConstants, medium_count) == 64 &&
              offsetof(EnergyBalancePushConstants, top_z) == 80);

// Irradiance (single band) or absorbed radiation (blocks of bands) per face,
// band-major: band b of primitive p at b x P + p.
struct EnergyBalanceSides {
    std::vector<float> top;
    std::vector<float> bottom;  // empty unless two-sided
};

// Where a resident-mode dispatch leaves its results: the buffers of top and
// bottom and the temperature and emissivity buffers it bound. They stay owned
// by the scene manager (or by the caller for its own buffers) and are valid
// until the next energy-balance dispatch.
struct ResidentEnergyBalanceOutputs {
    Buffer* top = nullptr;
    Buffer* bottom = nullptr;
    Buffer* temperatures = nullptr;
    Buffer* emissivities = nullptr;
};

// One energy-balance dispatch, as the runs ask for it. Per-band-and-primitive
// arrays are band-major and either empty or n_bands x P values.
//
// Resident mode (device temperatures and emissivities bound in place of the
// scene's, results left on the device for a later dispatch) is declared for
// the joint thermo-physiology solve but not built: a dispatch asking for any
// of it is refused before anything is packed or uploaded.
struct EnergyBalanceDispatch {
    EnergyBalanceVariant variant = EnergyBalanceVariant::element;
    std::int32_t band_type = 0;  // 0 shortwave, 1 longwave
    std::int32_t n_samples = 1;
    std::int32_t n_bands = 1;
    std::int32_t max_depth = 1;
    std::vector<float> sun;  // per band
    std::vector<float> sky;  // per band
    std::vector<float> sky_directional_table;
    float sun_direction[3] = {0.0f, 0.0f, 1.0f};  // unit
    bool two_sided = true;
    std::vector<float> albedos;
    std::vector<float> reflectance, back_reflectance, transmittance;
    std::int32_t band_offset = 0;
    ResidentEnergyBalanceOutputs* resident_outputs = nullptr;  // non-null: keep the results on the device
    bool upload_scene_state = true;        // upload the scene's primitive temperatures and emissivities
    Buffer* resident_temperatures = nullptr;  // bound instead of the scene's; given with the emissivities
    Buffer* resident_emissivities = nullptr;
    // The scene's tables (primitives, thermal sources, shading, mesh and
    // media) are still bound from an earlier block of the same run.
    bool scene_tables_bound = false;
};

// Throws for a dispatch that asks for resident mode (see EnergyBalanceDispatch).
void refuse_resident_energy_balance(const EnergyBalanceDispatch& dispatch);

// What the last radiation-field dispatch left besides top and bottom, its
// block's n_bands x P values each; the bottom ones only two-sided, the
// partitioned ones only in partition mode.
struct EnergyBalanceSideOutputs {
    std::vector<float> direct_top, direct_bottom;
    std::vector<float> partitioned_top, partitioned_bottom, partitioned_direct_top, partitioned_direct_bottom;
};

// Absorbed shortwave per band and primitive, band-major (b P + p); the
// vectors a run does not produce are empty. partition_mask is 1 for a
// primitive whose material has an absorption partition, in partition mode.
struct EnergyBalanceResult : ElementAbsorption {
    std::vector<std::uint8_t> partition_mask;
    ExecutionRecord execution;
};

// Primitives per submission so that one submission traces about 2^18 sample
// rays at most (at least one primitive): Ctrl-C is looked for in between.
// `rays` are a primitive's sample rays in one band (n_samples per face).
std::uint32_t energy_balance_chunk_primitives(std::int64_t rays, std::int32_t n_bands);

}  // namespace vorn::vulkan
