// The energy-balance runs of _engine_cuda: radiation absorbed on the top
// (front) and bottom (back) face of every primitive of a built scene, by
// reverse ray tracing from the primitives with the programs of
// "energy_balance_radiation" and its mesh variants. The single-band run
// leaves its results on the device (for the process closures and stages,
// which may pass a scene launch block of their own); the multiband run
// covers any number of bands in launches of at most 64.
//
// Every argument is checked before any device work. The single-band outputs
// of the last successful run stay readable on the device whatever a later
// run meets: a run writes into the Simulator's second pair of buffers and
// swaps it in only after its launch completed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "backends/optix/programs/simulator.h"
#include "core/capabilities/element_absorption.h"
#include "core/capabilities/execution_record.h"
#include "core/capabilities/scene/launch_block.h"

namespace vorn {

class SceneManager;

namespace optix {

// One band. `band_type`: 1 longwave (sky_lw_radiance, the surfaces' thermal
// emission), 0 shortwave with the direct sun, other values shortwave without
// it. Irradiances in W m-2, radiances in W m-2 sr-1.
struct EnergyBalanceRequest {
    std::int32_t band_type = 0;
    std::int32_t n_samples = 0;
    float sun_irradiance = 0.0f;
    float sky_diffuse_radiance = 0.0f;
    float sky_lw_radiance = 0.0f;
    float sun_dir_x = 0.0f, sun_dir_y = 0.0f, sun_dir_z = 1.0f;
    bool two_sided = true;
    const float* sw_albedos = nullptr;  // one per primitive, or null
    std::uint32_t sw_albedos_count = 0;
};

// Device addresses of the float32 top and bottom values (bottom 0 unless
// two-sided), valid until the next single-band run.
struct EnergyBalanceDeviceOutputs {
    std::uint64_t top = 0;
    std::uint64_t bottom = 0;
    std::int32_t primitives = 0;
};

// All bands at once. Spectra hold n_bands values, the directional sky
// table n_bands x 16 x 32, the per-primitive arrays n_bands x primitives
// (band-major); absent arrays are null with count 0.
struct EnergyBalanceMultibandRequest {
    std::int32_t n_bands = 0;
    std::int32_t n_samples = 0;
    std::int32_t max_depth = 0;
    float sun_dir_x = 0.0f, sun_dir_y = 0.0f, sun_dir_z = 1.0f;
    bool two_sided = true;
    const float* sun_irradiance = nullptr;
    const float* sky_diffuse_radiance = nullptr;
    const float* sky_directional_table = nullptr;
    std::int32_t sky_directional_table_count = 0;
    const float* sw_albedos = nullptr;
    std::int32_t sw_albedos_count = 0;
    const float* sw_reflectance = nullptr;
    const float* sw_back_reflectance = nullptr;
    const float* sw_transmittance = nullptr;
    std::int32_t split_optics_count = 0;
    std::int32_t band_offset = 0;  // the first band's index within the scene's bands
};

// The absorbed values with each primitive's partition mask: 1 where its
// material binds a texture to the absorption partition.
struct EnergyBalanceResult : ElementAbsorption {
    std::vector<std::uint8_t> partition_mask;  // per primitive
    ExecutionRecord execution;
};

// Called between the launches of a long run (the bindings look for Ctrl-C).
using BetweenLaunches = std::function<void()>;

EnergyBalanceDeviceOutputs run_energy_balance_single(Simulator& simulator, SceneManager& scene,
                                                     const EnergyBalanceRequest& request,
                                                     const std::optional<scene::SceneLaunchBlock>& block = {});

EnergyBalanceResult run_energy_balance_multiband(Simulator& simulator, SceneManager& scene,
                                                 const EnergyBalanceMultibandRequest& request,
                                                 const BetweenLaunches& between = {});

}  // namespace optix

// The single-band run without a block of the caller's, downloaded: top per
// primitive, bottom per primitive when two-sided (else emptied).
void run_energy_balance_to_host(Simulator& simulator, SceneManager& scene, const optix::EnergyBalanceRequest& request,
                                std::vector<float>& top, std::vector<float>& bottom);

}  // namespace vorn
