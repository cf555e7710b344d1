// The Turbid energy-balance stage written once for every module: the sunlit
// and the shaded leaf of every leaf-area sample of a domain in energy
// balance, coupled through the longwave the leaves exchange inside the
// canopy. A damped fixed-point iteration alternates a longwave pass at the
// current temperatures with a Newton solve of every leaf, then a final pass
// reports the fluxes at the temperatures reached. The longwave pass is the
// module's leaf transfer, handed the pass's tables through a hook.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/processes/turbid_energy_balance_request.h"
#include "core/processes/turbid_radiation_stage.h"
#include "core/turbid/state_build.h"

namespace vorn {

struct TurbidEnergyBalanceOutcome {
    TurbidStateValues values;  // stage energy_balance
    // The iteration met its change test before max_iterations and every
    // sample converged (the groups' converged counts equal their support).
    bool converged = false;
    std::uint32_t iterations = 0;
};

// One longwave pass of the leaf transfer (one band, thermal mode): each
// sample in its owner's medium alone; leaf optics of zero reflectance and
// transmittance for the owners' media (`optics_given`), so that each face
// reports its whole irradiance and the stage applies the emissivity itself;
// the leaves of every scene instance radiating `instance_radiance` with
// `instance_emissivity`; an isotropic sky of `sky` (W m^-2 sr^-1). Budgets
// are the request's, clamped to 32-bit indices.
struct TurbidLongwavePass {
    TurbidLeafSampleTables samples;
    // The same per owner (each sample's active list is its owner's medium
    // alone), for a module whose samples lie on its device.
    std::vector<std::int32_t> owner_medium_ids, owner_instance_ids;
    std::vector<float> zero_optics;  // one per scene medium
    std::vector<std::uint8_t> optics_given;
    std::vector<float> instance_radiance, instance_emissivity;  // one per scene instance
    float sky = 0.0f;
    std::int32_t rays_per_sample = 0;
    std::int32_t max_depth = 0;
};

// The pass tables of a request over the domain, with the scene's `media`
// and `instances` counts; the per-sample tables only with `sample_tables`
// (a module whose samples lie on its device expands the owner lists there).
TurbidLongwavePass turbid_longwave_pass(const TurbidDomain& domain, const TurbidEnergyBalanceRequest& request,
                                        std::int32_t media, std::int32_t instances, bool sample_tables);

// What a pass traced: the irradiance of both faces of every sample, in pool
// order (W m^-2).
struct TurbidFaceIrradiance {
    std::vector<float> top, bottom;
};

// The module's leaf transfer over one pass. It is called before every solve
// step and once more at the end, so it is where a module looks for Ctrl-C.
using TurbidLongwaveTrace = std::function<TurbidFaceIrradiance(const TurbidLongwavePass&)>;

// The leaves start from the source state's temperatures, which a radiation
// state leaves at 0 K, and each damped step moves them by `damping` of the
// way to the Newton solve's temperature (never below 200 K). A request whose
// damping, max_iterations and convergence_tolerance may end a leaf below
// 36 K, next to the pole of the Tetens saturation vapour pressure (35.85 K)
// below which its latent heat has no value, is refused before any work
// (std::invalid_argument saying so). `coldest_start` is the lowest source
// temperature of a leaf of an active owner: a module whose source lies on
// its device passes 0 K for a radiation-stage source, which holds none, and
// folds a static-physiology source's there (turbid_coldest_sample_key).
void check_turbid_energy_balance_warm_up(const TurbidEnergyBalanceRequest& request, float coldest_start);

// The lowest of the temperatures `sunlit` and `shaded` (one per sample, in
// pool order) over the samples of the request's active owners; infinity
// when no owner is active.
float coldest_active_temperature(const TurbidDomain& domain, const TurbidEnergyBalanceRequest& request,
                                 const std::vector<float>& sunlit, const std::vector<float>& shaded);

// `source` is a copy of the resident radiation- or static-physiology-stage
// state the request names; the leaves start from its temperatures, once
// check_turbid_energy_balance_warm_up has passed. `media` and `instances`
// are the scene's counts of optical media and instances.
// Changes nothing resident. Non-convergence is no failure: it shows in
// `converged` and in the samples' converged bytes.
TurbidEnergyBalanceOutcome run_turbid_energy_balance_stage(const TurbidDomain& domain,
                                                           const TurbidEnergyBalanceRequest& request,
                                                           const TurbidState& source, std::int32_t media,
                                                           std::int32_t instances, const TurbidLongwaveTrace& trace);

}  // namespace vorn
