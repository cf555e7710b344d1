// Leaf radiative transfer inside turbid media on _engine_vk: the irradiance
// each face of a leaf sample absorbs (total and direct, per band) and the
// probability that the sample is sunlit, from reverse walks traced by
// turbid_leaf_rrt.spv (core/transport/leaf_rrt.h step for step). Its
// persistent buffer set, push constants and request; the run is a member of
// VulkanSceneManager.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "backends/vulkan/buffer.h"
#include "backends/vulkan/pipelines.h"
#include "core/capabilities/execution_record.h"
#include "core/transport/leaf_sample_arrays.h"

namespace vorn::vulkan {

class VulkanContext;

// Binding 0 the scene's structure, 1 to 38 the slots of the buffer set,
// 39 to 42 the rest of the surface shading tables (StateField resources and
// values, the shading-table words, primitive fluorescence spectra), 43 the
// first primitive of every instance, 44 the transport error word, 45 the
// running sums of items whose rays go over several submissions and 46 the
// flags of the media whose optics the run's tables give.
inline constexpr std::uint32_t kTurbidLeafRrtBindings = 47;

inline constexpr std::int32_t kTurbidLeafRrtMaxBands = 128;

// Grow-only buffers of the leaf transfer, kept between runs. Slots 0 to 37
// in the order of the binding table in turbid_leaf_rrt.cpp; 38 on are the
// extra bindings 39 to 46.
struct TurbidLeafRrtBufferSet {
    static constexpr std::size_t kSlots = 46;
    std::array<std::unique_ptr<Buffer>, kSlots> slots;

    TurbidLeafRrtBufferSet() = default;
    ~TurbidLeafRrtBufferSet();  // releases the slots from the last to the first
    TurbidLeafRrtBufferSet(const TurbidLeafRrtBufferSet&) = delete;
    TurbidLeafRrtBufferSet& operator=(const TurbidLeafRrtBufferSet&) = delete;
};

// The push constants of turbid_leaf_rrt.comp, 88 bytes.
struct TurbidLeafRrtPushConstants {
    std::uint32_t n;
    std::int32_t n_bands;
    std::int32_t rays_per_sample;
    std::int32_t max_depth;
    std::int32_t n_media;     // of the medium optics tables
    std::int32_t n_materials;
    std::int32_t sky_table_length;
    std::uint32_t has_sky_table;
    float sun_direction[3];  // unit
    std::uint32_t dispatch_width;
    std::uint32_t thermal;
    std::uint32_t seed;  // 0: the unseeded streams
    std::int32_t repetitions;
    std::int32_t spectral_length;  // where the band wavelengths begin in the spectral table
    float cell_x;
    float cell_y;
    // The (sample, band) items of one submission, item band x n + sample:
    // [first_item, end_item).
    std::uint32_t first_item;
    std::uint32_t end_item;
    // And of each of them the rays [first_ray, end_ray).
    std::int32_t first_ray;
    std::int32_t end_ray;
};
static_assert(sizeof(TurbidLeafRrtPushConstants) == 88, "turbid leaf rrt push constants are 88 bytes");
static_assert(offsetof(TurbidLeafRrtPushConstants, sun_direction) == 32 &&
              offsetof(TurbidLeafRrtPushConstants, dispatch_width) == 44 &&
              offsetof(TurbidLeafRrtPushConstants, cell_x) == 64);

// One host run: S samples, B bands. Every array is the caller's and is read
// during the call only. Sample arrays: positions and normals 3 per sample,
// medium and instance ids one per sample, active offsets S + 1 into the two
// active arrays of n_active entries each. Spectra B values; the directional
// sky empty or B x 16 x 32; the medium optics n_media x B each (medium-major);
// the instance arrays empty or one per scene instance; the primitive source
// arrays empty or one per scene primitive. The optics flags empty
// (every medium of the tables takes their optics) or one per medium of the
// tables: a medium whose flag is 0 keeps its material's optics.
struct TurbidLeafRrtRequest {
    transport::LeafSampleArrays samples;
    std::int32_t n_samples = 0;
    std::int32_t n_active = 0;
    std::int32_t n_bands = 0;
    std::int32_t rays_per_sample = 64;
    std::int32_t max_depth = 8;
    std::vector<float> sun_irradiance;
    std::vector<float> sky_diffuse_radiance;
    std::vector<float> sky_directional_table;
    std::vector<float> medium_reflectance;
    std::vector<float> medium_back_reflectance;
    std::vector<float> medium_transmittance;
    std::vector<std::uint8_t> medium_optics_given;
    bool thermal_mode = false;
    std::vector<float> instance_lw_radiance;
    std::vector<float> instance_emissivity;
    // Thermal sources of the scene's primitives in place of the scene's own
    // temperatures and emissivities: empty, or one per primitive each.
    std::vector<float> primitive_temperatures;
    std::vector<float> primitive_emissivities;
    float sun_direction[3] = {0.0f, 0.0f, 1.0f};  // any non-zero length
    std::uint32_t seed = 0;                       // 0: the unseeded streams
};

// Band-major (b S + s) absorbed irradiance of the upper and lower faces, their
// unshadowed direct parts, and the sun's transmittance per sample.
struct TurbidLeafRrtResult {
    std::vector<float> top, bottom, direct_top, direct_bottom;
    std::vector<float> sunlit_probability;
    ExecutionRecord execution;
};

// Buffers a run binds in place of its own tables, by binding (null: the
// run's table): a resident run's per-sample tables (10 to 16) and outputs
// (23 to 27), and longwave inputs left on the device (28 to 31).
struct TurbidLeafRrtBound {
    std::array<VkBuffer, kTurbidLeafRrtBindings> buffers{};
};
inline constexpr std::uint32_t kTurbidLeafRrtSampleBinding = 10;   // 10 to 16
inline constexpr std::uint32_t kTurbidLeafRrtOutputBinding = 23;   // 23 to 27
inline constexpr std::uint32_t kTurbidLeafRrtInstanceLwBinding = 28, kTurbidLeafRrtInstanceEmissivityBinding = 29;
inline constexpr std::uint32_t kTurbidLeafRrtPrimitiveTemperatureBinding = 30,
                               kTurbidLeafRrtPrimitiveEmissivityBinding = 31;

// The seven per-sample tables of a host request on the device (bindings 10
// to 16: positions and normals widened to four floats, medium and instance
// ids, active offsets, active media and instances), for a caller that
// traces the same samples many times; made by upload_turbid_leaf_rrt_samples.
struct TurbidLeafRrtSampleBuffers {
    std::array<std::unique_ptr<Buffer>, 7> tables;
    std::uint64_t samples = 0, active = 0;  // S and n_active of the request they hold
};
TurbidLeafRrtSampleBuffers upload_turbid_leaf_rrt_samples(VulkanContext& context, const TurbidLeafRrtRequest& request);

// The device side of a host-fed run whose longwave sources and outputs stay
// on the device (the joint solve's primitive pass): the instances' radiance
// and emissivity (both or neither, at least one float per scene instance),
// the primitives' temperatures and emissivities (each where given, at least
// one float per scene primitive), the five outputs in the order top,
// bottom, direct top, direct bottom (n_bands x S floats each) and sunlit
// probability (S floats), all five required, and, where given, the
// request's own sample tables already on the device (the run then checks
// the request's host arrays and uploads none).
struct TurbidLeafRrtDeviceIo {
    const Buffer* instance_lw_radiance = nullptr;
    const Buffer* instance_emissivity = nullptr;
    const Buffer* primitive_temperatures = nullptr;
    const Buffer* primitive_emissivities = nullptr;
    std::array<Buffer*, 5> outputs{};
    const TurbidLeafRrtSampleBuffers* samples = nullptr;
};

// Dispatch geometry: one invocation per (sample, band), 64 per work group.
std::uint64_t turbid_leaf_rrt_invocations(std::int32_t n_samples, std::int32_t n_bands);

// Items whose rays a submission may split (the carry buffer's records).
inline constexpr std::uint64_t kTurbidLeafRrtCarryItems = 4096;

}  // namespace vorn::vulkan
