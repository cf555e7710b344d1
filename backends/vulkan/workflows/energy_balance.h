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

// The push constants of every energy-balance shader (energy_balance_layout.glsl), 104 bytes.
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
    std::uint32_t first_block;      // the submission's sample blocks of each primitive
    std::uint32_t end_block;
};
static_assert(sizeof(EnergyBalancePushConstants) == 104, "energy-balance push constants are 104 bytes");
static_assert(offsetof(EnergyBalancePushConstants, sun_direction) == 32 &&
              offsetof(EnergyBalancePushConstants, medium_count) == 64 &&
              offsetof(EnergyBalancePushConstants, top_z) == 80 &&
              offsetof(EnergyBalancePushConstants, first_block) == 96);

// Samples of one block (kSampleBlock of energy_balance_layout.glsl): a
// primitive's samples are summed block by block, each block's sum added to
// the primitive's running sum in block order.
inline constexpr std::int32_t kEnergyBalanceSampleBlock = 256;

// Irradiance (single band) or absorbed radiation (blocks of bands) per face,
// band-major: band b of primitive p at b x P + p.
struct EnergyBalanceSides {
    std::vector<float> top;
    std::vector<float> bottom;  // empty unless two-sided
};

// Where a resident-mode dispatch leaves its results: the buffers of top and
// bottom (n_bands x P floats each, band-major, from offset 0; bottom holds
// one unused value unless two-sided) and the temperature and emissivity
// buffers it bound (the caller's resident ones, else the scene manager's
// slots). The buffers stay owned by the scene manager (or by the caller for
// its own) and are valid until the next energy-balance dispatch on the same
// scene manager, which may overwrite or replace them.
struct ResidentEnergyBalanceOutputs {
    Buffer* top = nullptr;
    Buffer* bottom = nullptr;
    Buffer* temperatures = nullptr;
    Buffer* emissivities = nullptr;
};

// One energy-balance dispatch, as the runs ask for it. Per-band-and-primitive
// arrays are band-major and either empty or n_bands x P values.
//
// Host mode (resident_outputs null) downloads the results. Resident mode
// (resident_outputs given) leaves them on the device, visible to the next
// compute dispatch, fills *resident_outputs and returns empty sides; the
// scene manager's side outputs and the caller's sunlit vector are left as
// they were. Either mode may bind device temperatures and emissivities
// (resident_temperatures and resident_emissivities, given together, storage
// buffers of at least 4 x P bytes, one f32 per primitive in world-primitive
// order) in place of the scene's; with upload_scene_state false and no such
// buffers the scene manager's temperature and emissivity slots are bound as
// the last dispatch left them. The absorption partition is host mode only.
struct EnergyBalanceDispatch {
    EnergyBalanceVariant variant = EnergyBalanceVariant::element;
    std::int32_t band_type = 0;  // 0 shortwave, 1 longwave
    std::int32_t n_samples = 1;
    std::int32_t n_bands = 1;
    std::int32_t max_depth = 1;
    std::vector<float> sun;  // per band
    std::vector<float> sky;  // per band
    std::vector<float> sky_directional_table;
    float sun_direction[3] = {0.0f, 0.0f, 1.0f};  // normalised by the dispatch; not zero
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

// What a dispatch's checks establish: the scene's primitives (0: nothing to
// trace), its values (primitives x bands), the unit sun direction and the
// run's kind.
struct EnergyBalancePlan {
    std::uint64_t primitives = 0;
    std::uint64_t values = 0;
    float sun_direction[3] = {0.0f, 0.0f, 1.0f};
    bool radiation = false;         // a radiation-field variant (not the element estimator)
    bool partition = false;         // the absorption partition variant
    bool resident = false;          // results stay on the device
    bool own_temperatures = false;  // the caller's device temperatures and emissivities
};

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

}  // namespace vorn::vulkan
