// The Turbid energy-balance stage on the CPU: the shared stage
// (core/processes/turbid_energy_balance_stage.h) with the CPU leaf transfer
// as its longwave pass.
#pragma once

#include "core/processes/turbid_energy_balance_stage.h"

namespace vorn::embree {

class EmbreeSceneManager;

// Refuses a scene without optical media and counts beyond 32-bit indices
// before the stage; see run_turbid_energy_balance_stage.
TurbidEnergyBalanceOutcome run_turbid_energy_balance_cpu(const EmbreeSceneManager& scene, const TurbidDomain& domain,
                                                         const TurbidEnergyBalanceRequest& request,
                                                         const TurbidState& source);

}  // namespace vorn::embree
