// The Turbid energy-balance stage on the CPU: the sunlit and the shaded leaf
// of every leaf-area sample of a domain in energy balance, coupled through
// the longwave the leaves exchange inside the canopy. A damped fixed-point
// iteration alternates a longwave transfer at the current temperatures with
// a Newton solve of every leaf, then a final pass reports the fluxes at the
// temperatures reached.
#pragma once

#include <cstdint>

#include "core/processes/turbid_energy_balance_request.h"
#include "core/turbid/state_build.h"

namespace vorn::embree {

class EmbreeSceneManager;

struct TurbidEnergyBalanceOutcome {
    TurbidStateValues values;  // stage energy_balance
    // The iteration met its change test before max_iterations and every
    // sample converged (the groups' converged counts equal their support).
    bool converged = false;
    std::uint32_t iterations = 0;
};

// `source` is a copy of the resident radiation- or static-physiology-stage
// state the request names; the leaves start from its temperatures. Changes
// nothing resident. Non-convergence is no failure: it shows in `converged`
// and in the samples' converged bytes.
TurbidEnergyBalanceOutcome run_turbid_energy_balance_cpu(const EmbreeSceneManager& scene, const TurbidDomain& domain,
                                                         const TurbidEnergyBalanceRequest& request,
                                                         const TurbidState& source);

}  // namespace vorn::embree
