// The CPU executors of the scene-coupled plant processes (dynamic
// photosynthesis, the energy-balance process) and the hooks they give the
// shared closures (core/processes/process_closures.h): the scene's primitive
// temperatures as the upload, the element hemisphere integration as the
// longwave and shortwave traces, the per-element solvers.
//
// Each executor either completes or leaves the scene as it was: the primitive
// emissivities, temperatures and process StateFields (with their revision)
// are copied before the first write and put back on any failure, Ctrl-C
// included. The caller holds the scene's change lock for the whole call (the
// Python functions do) or is the scene's only user: the traces take no lock.
#pragma once

#include <vector>

#include "core/processes/process_closures.h"
#include "core/processes/scene_process_requests.h"
#include "core/processes/scene_process_results.h"

namespace vorn::embree {

class EmbreeSceneManager;

EnergyBalanceProcessResult run_energy_balance_process_cpu(EmbreeSceneManager& scene,
                                                          const EnergyBalanceProcessRequest& request);
DynamicPhotosynthesisResult run_photosynthesis_process_dynamic_cpu(EmbreeSceneManager& scene,
                                                                   const DynamicPhotosynthesisRequest& request);

// The same with other hooks (tests wrap the CPU ones to make them fail).
EnergyBalanceProcessResult run_energy_balance_process_cpu(EmbreeSceneManager& scene,
                                                          const EnergyBalanceProcessRequest& request,
                                                          const EnergyBalanceHooks& hooks);
DynamicPhotosynthesisResult run_photosynthesis_process_dynamic_cpu(EmbreeSceneManager& scene,
                                                                   const DynamicPhotosynthesisRequest& request,
                                                                   const DynamicPhotosynthesisHooks& hooks);

// The CPU hooks, bound to the scene.
EnergyBalanceHooks cpu_energy_balance_hooks(EmbreeSceneManager& scene);
DynamicPhotosynthesisHooks cpu_dynamic_photosynthesis_hooks(EmbreeSceneManager& scene);

// The per-element energy balance at the given absorbed radiation (W m^-2),
// from the given temperatures (K): Newton-solved when `iterate`, else
// evaluated there (converged 0). Inactive elements keep their temperature and
// report zero fluxes and converged 0. One statically scheduled OpenMP loop.
FixedEnergyResult solve_fixed_energy_cpu(const EnergyBalanceProcessRequest& request,
                                         const std::vector<float>& temperatures,
                                         const std::vector<float>& absorbed_shortwave,
                                         const std::vector<float>& absorbed_longwave, bool iterate);

}  // namespace vorn::embree
