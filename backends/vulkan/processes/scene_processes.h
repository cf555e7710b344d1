// The Vulkan scene-coupled plant processes: the shared closures with Vulkan
// hooks (the scene's primitive temperatures as the upload, the single-band
// energy-balance run as the longwave and shortwave traces, a physiology
// workspace kept for the whole dynamic run and energy_balance_process.spv
// as the fixed-energy solver). All or nothing: a failed run, Ctrl-C
// included, leaves the scene's temperatures, emissivities and state
// revision as they were.
#pragma once

#include "core/processes/scene_process_requests.h"
#include "core/processes/scene_process_results.h"

namespace vorn::vulkan {

class VulkanSceneManager;

DynamicPhotosynthesisResult execute_photosynthesis_process_dynamic(VulkanSceneManager& scene,
                                                                   const DynamicPhotosynthesisRequest& request);
EnergyBalanceProcessResult execute_energy_balance_process(VulkanSceneManager& scene,
                                                          const EnergyBalanceProcessRequest& request);

}  // namespace vorn::vulkan
