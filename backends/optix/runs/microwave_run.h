// The passive and active microwave runs of _engine_cuda, the bodies of
// Simulator.simulate_microwave and simulate_active_microwave: one launch of
// the "passive_microwave" or "active_microwave" programs over the sensor
// image, with the request's microwave materials as device records.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "backends/optix/programs/simulator.h"

namespace vorn {

class SceneManager;

struct MicrowaveMaterial {
    std::int32_t kind = 0;  // 1 soil, 2 vegetation, 3 trunk
    std::array<float, 16> params{};
    // Vegetation and trunk: the Mueller table (n_cti x n_cts x n_dphi x 16
    // values) and its cdfs, empty without a table.
    std::vector<float> mueller_lut, cdf_cts, cdf_dphi;
    std::int32_t n_cti = 0, n_cts = 0, n_dphi = 0;
    // Trunk: the specular table, n_cos x 16 values.
    std::vector<float> specular_mueller;
    std::int32_t n_cos = 0;
};

struct MicrowaveRequest {
    float frequency = 1.4e9f;  // Hz
    std::int32_t n_channels = 2;
    std::int32_t spp = 64;
    std::int32_t max_depth = 8;
    float air_temperature = 293.0f;  // K
    float atm_tau = 0.01f;
    bool include_atmosphere = true;  // not read by the runs
    std::vector<MicrowaveMaterial> materials;  // soil, then vegetation, then trunk rows
    std::vector<std::int32_t> material_map;    // optical material -> microwave material, -1 for none
};

// Height x width x n_channels float32 values (row, column, channel fastest).
// The scene must be built and its sensor image non-empty; n_channels and spp
// at least 1, and every table as long as its extents say, all checked before
// the first device step. Each pixel's random stream is seeded from its index
// at every run, so the same call gives the same image. A request without a
// material map runs without one.
std::vector<float> run_passive_microwave(Simulator& simulator, SceneManager& scene, const MicrowaveRequest& request);
std::vector<float> run_active_microwave(Simulator& simulator, SceneManager& scene, const MicrowaveRequest& request);

}  // namespace vorn
