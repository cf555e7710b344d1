// The leaf transfer of workflows/turbid_leaf_rrt.h over the samples of a
// resident Turbid domain, for the device stages (radiation, energy balance,
// the joint solve): the domain's sample records are unpacked on the device
// by mode 0 of turbid_radiation_assemble.spv into the per-sample tables the
// transfer reads, the transfer runs with the caller's seed, and its five
// outputs stay in the caller's TurbidRadiationBufferSet. The run is
// VulkanSceneManager::run_turbid_leaf_rrt.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "backends/vulkan/buffer.h"
#include "backends/vulkan/turbid_stage_records.h"

namespace vorn {
struct TurbidActiveMediaExpansion;  // core/processes/turbid_radiation_stage.h
}

namespace vorn::vulkan {

// Grow-only scratch of the device radiation stages, kept by the scene
// manager. The resident leaf transfer uses slots 0 to 19 and 21:
//   0 to 6   per-sample tables it unpacks: positions and normals (16 bytes
//            each), medium ids, instance ids, active offsets (n + 1), active
//            medium ids and active instance ids (the expanded count each);
//   7 to 11  outputs: top, bottom, direct top, direct bottom (n_bands x n
//            floats each, band-major: band b of sample s at b n + s) and the
//            sunlit probability (n floats);
//   12 to 16 the expansion per owner: medium ids, instance ids, active
//            offsets (m + 1), active medium ids, active instance ids;
//   17 to 19 (m x n_bands floats) and 21 (n_bands floats) grown for the
//            radiation assembly, not written.
// The radiation assembly writes 17 to 21 and 29.
struct TurbidRadiationBufferSet {
    static constexpr std::size_t kSlots = 30;
    std::array<std::unique_ptr<Buffer>, kSlots> slots;

    TurbidRadiationBufferSet() = default;
    ~TurbidRadiationBufferSet();  // releases the slots from the last to the first
    TurbidRadiationBufferSet(const TurbidRadiationBufferSet&) = delete;
    TurbidRadiationBufferSet& operator=(const TurbidRadiationBufferSet&) = delete;
};

// The five outputs of a resident run: slots 7 to 11 of the set it ran on,
// owned by that set and overwritten by its next use.
struct TurbidLeafRrtResidentOutputs {
    Buffer* top = nullptr;
    Buffer* bottom = nullptr;
    Buffer* direct_top = nullptr;
    Buffer* direct_bottom = nullptr;
    Buffer* sunlit_probability = nullptr;
};

// What a resident run takes besides the buffers and the expansion.
//   n, m: samples and owners of the domain, both non-zero;
//   sun, sky: n_bands values each; sky_directional_table empty or
//   n_bands x 16 x 32; n_bands 1 to 128; rays_per_sample and max_depth
//   positive; sun_direction any non-zero length (normalised here);
//   seed: the transfer's streams (0 gives the host run's streams);
//   thermal: longwave mode. In thermal mode the per-instance longwave
//   radiance and emissivity come either both resident (at least one float
//   per scene instance each) or as host vectors of exactly one value per
//   scene instance; outside it they are not read. Resident primitive
//   temperatures and emissivities (one float per scene primitive), each
//   where given, replace the scene's arrays.
struct TurbidLeafRrtResidentRequest {
    std::uint32_t n = 0;
    std::uint32_t m = 0;
    std::vector<float> sun;
    std::vector<float> sky;
    std::vector<float> sky_directional_table;
    std::int32_t n_bands = 0;
    std::int32_t rays_per_sample = 64;
    std::int32_t max_depth = 8;
    float sun_direction[3] = {0.0f, 0.0f, 1.0f};
    std::uint32_t seed = 0;
    bool thermal = false;
    const std::vector<float>* instance_lw_radiance = nullptr;
    const std::vector<float>* instance_emissivity = nullptr;
    const Buffer* resident_instance_lw_radiance = nullptr;
    const Buffer* resident_instance_emissivity = nullptr;
    const Buffer* resident_primitive_temperatures = nullptr;
    const Buffer* resident_primitive_emissivities = nullptr;
};


}  // namespace vorn::vulkan
