// The Turbid stages of _engine_vk on a domain resident on the device:
// radiation, static physiology and energy balance. The stage logic is the
// shared one of core/processes (the tables of a domain, the state assembly,
// the leaf solve, the energy-balance iteration); the leaf transfer is the
// scene's host-fed run (workflows/turbid_leaf_rrt.h). A stage's new state
// waits in a VulkanStageStaging, with its device copies made, until the
// caller commits it.
#pragma once

#include "backends/vulkan/turbid_residency.h"
#include "core/processes/turbid_energy_balance_stage.h"
#include "core/processes/turbid_radiation_stage.h"
#include "core/processes/turbid_stage_staging.h"
#include "core/processes/turbid_static_physiology_stage.h"

namespace vorn::vulkan {

class VulkanSceneManager;

using VulkanStageStaging = TurbidStageStaging<VulkanTurbidDevice>;

// Each refuses, before any device work, a scene that is not built or has no
// optical turbid media and a domain without device buffers; the radiation
// stage also a request over more bands than the scene has. Changes nothing
// resident.
TurbidStateValues run_turbid_radiation_vulkan(VulkanSceneManager& scene, const TurbidDomain& domain,
                                              const TurbidRadiationRequest& request);
// `radiation` is a copy of the resident state the request names.
TurbidStateValues run_turbid_static_physiology_vulkan(VulkanSceneManager& scene, const TurbidDomain& domain,
                                                      const StaticPhysiologyRequest& request,
                                                      const TurbidState& radiation);
// `source` is a copy of the resident state the request names.
TurbidEnergyBalanceOutcome run_turbid_energy_balance_vulkan(VulkanSceneManager& scene, const TurbidDomain& domain,
                                                            const TurbidEnergyBalanceRequest& request,
                                                            const TurbidState& source);

}  // namespace vorn::vulkan
