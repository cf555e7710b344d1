// The Turbid stages of _engine_vk on a domain resident on the device:
// radiation, static physiology and energy balance. The radiation stage
// traces the domain's samples where they lie, assembles their state, both
// spectra and the owners' band means on the device (the per-sample text the
// host assembly runs) and hands the new buffers to its commit; the other two
// stages run the shared core's solve over the leaf transfer. A stage
// changes nothing resident: what it made waits in its transaction until the
// caller commits it.
#pragma once

#include <cstdint>
#include <vector>

#include "backends/vulkan/turbid_residency.h"
#include "core/processes/turbid_energy_balance_stage.h"
#include "core/processes/turbid_radiation_stage.h"
#include "core/processes/turbid_stage_staging.h"
#include "core/processes/turbid_static_physiology_stage.h"

namespace vorn::vulkan {

class VulkanSceneManager;

using VulkanStageStaging = TurbidStageStaging<VulkanTurbidDevice>;

// A device stage's new state until its commit: the scene's states with the
// new one placed in a copy (its values only on the device), its token, the
// groups the device reduced, and the device buffers that become its resident
// entry (a radiation state's with both spectra).
struct DeviceStageTransaction {
    TurbidStateRegistry staged;
    TurbidStateToken token;
    std::vector<TurbidRadiationGroup> radiation_groups;
    std::vector<TurbidOwnerGroup> groups;     // static physiology, energy balance
    std::vector<std::uint8_t> formulations;  // static physiology: one per owner
    bool converged = true;                   // energy balance: the loop met its test, every sample converged
    std::uint32_t iterations = 0;            // energy balance
    VulkanTurbidDevice::Buffer state, convergence, direct_spectrum, diffuse_spectrum;
    std::int32_t band_count = 0;
};

// Refuses, before any device work, a scene that is not built or has no
// optical turbid media, a domain without device buffers and a request over
// more bands than the scene has. Changes nothing resident.
DeviceStageTransaction run_turbid_radiation_device(VulkanSceneManager& scene, const TurbidDomain& domain,
                                                   const TurbidRadiationRequest& request);
// Makes the transaction's state the domain's current one, all or nothing,
// through the radiation or the physiology transaction commit (its buffers
// are taken as they are: nothing is uploaded), and counts the stage's
// download of groups.
void commit_device_stage(VulkanTurbidResidency& residency, DeviceStageTransaction& transaction);

// Solves every sample of the domain on the device from the radiation state
// the request names, reduces its owners there and refuses, before anything
// is staged, an owner none of whose samples converged and a formulation the
// device did not solve with. Changes nothing resident.
DeviceStageTransaction run_turbid_static_physiology_device(VulkanSceneManager& scene, const TurbidDomain& domain,
                                                           const StaticPhysiologyRequest& request);
// Iterates the leaves of every sample on the device, from the radiation or
// static-physiology state the request names, with a longwave pass of the
// leaf transfer over the resident samples before every step and once more
// at the end; reduces the new state's owners there. Not converging is no
// failure. Changes nothing resident.
DeviceStageTransaction run_turbid_energy_balance_device(VulkanSceneManager& scene, const TurbidDomain& domain,
                                                        const TurbidEnergyBalanceRequest& request);

}  // namespace vorn::vulkan
