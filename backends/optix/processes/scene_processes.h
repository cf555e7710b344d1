// The CUDA executors of the scene-coupled plant processes (dynamic
// photosynthesis, the energy-balance process) and the hooks they give the
// shared closures (core/processes/process_closures.h): the scene's primitive
// temperatures as the upload, the energy-balance run of the simulator as the
// longwave and shortwave traces, the physiology workspace and the
// fixed-energy kernel as the per-element solvers.
//
// Each executor either completes or leaves the scene as it was: the
// primitive emissivities, temperatures, process StateFields and their device
// tables are copied before the first write and put back on any failure,
// Ctrl-C included. The caller holds the scene's change lock for the whole
// call (the Python functions do).
#pragma once

#include <string>

#include "core/processes/process_closures.h"
#include "core/processes/scene_process_requests.h"
#include "core/processes/scene_process_results.h"

namespace vorn {
class Simulator;
class SceneManager;
}  // namespace vorn

namespace vorn::optix {

EnergyBalanceProcessResult execute_energy_balance_process(Simulator& simulator, SceneManager& scene,
                                                          const EnergyBalanceProcessRequest& request);
DynamicPhotosynthesisResult execute_photosynthesis_process_dynamic(Simulator& simulator, SceneManager& scene,
                                                                   const DynamicPhotosynthesisRequest& request);

// The identity the energy-balance process artifact publishes.
const std::string& energy_balance_process_source_identity();

}  // namespace vorn::optix
