// The Turbid stages of _engine_cuda on a domain resident on the device:
// radiation, static physiology and energy balance. The stage logic is the
// shared one of core/processes (the tables of a domain, the state assembly,
// the leaf solve, the energy-balance iteration); the leaf transfer runs on
// the device. A stage's new state waits in a DeviceStageStaging (the shared
// TurbidStageStaging), with its device copies made, until the caller
// commits it.
#pragma once

#include "backends/optix/scene/turbid_residency.h"
#include "core/processes/turbid_energy_balance_stage.h"
#include "core/processes/turbid_radiation_stage.h"
#include "core/processes/turbid_stage_staging.h"
#include "core/processes/turbid_static_physiology_stage.h"

namespace vorn {
class SceneManager;
class Simulator;
}  // namespace vorn

namespace vorn::optix {

// A new state with its device copies, waiting for the caller's commit.
using DeviceStageStaging = TurbidStageStaging<CudaTurbidDevice>;

// Each refuses, before any device work, a scene that is not built or has no
// optical turbid media, a scene whose device instance tables do not cover
// its instances (built without the per-primitive configuration) and a
// domain without device buffers; the radiation stage also a request over
// more bands than the scene has, and the two tracing stages an owner naming
// an instance past those tables. The radiation stage and the
// energy-balance longwave passes trace the domain's resident samples where
// they lie (only the owner tables are uploaded). Changes nothing resident.
TurbidStateValues run_turbid_radiation_device(Simulator& simulator, SceneManager& scene, const TurbidDomain& domain,
                                              const TurbidRadiationRequest& request);
// `radiation` is a copy of the resident state the request names.
TurbidStateValues run_turbid_static_physiology_device(SceneManager& scene, const TurbidDomain& domain,
                                                      const StaticPhysiologyRequest& request,
                                                      const TurbidState& radiation);
// `source` is a copy of the resident state the request names.
TurbidEnergyBalanceOutcome run_resident_turbid_energy_balance(Simulator& simulator, SceneManager& scene,
                                                              const TurbidDomain& domain,
                                                              const TurbidEnergyBalanceRequest& request,
                                                              const TurbidState& source);

}  // namespace vorn::optix
