// The closures of the scene-coupled plant processes. Every element's leaf
// temperature sets the thermal emission the other elements absorb, and the
// absorbed longwave sets the temperature; a damped fixed-point iteration
// resolves the coupling: re-trace the scene's longwave exchange at the current
// temperatures, solve every element's leaf balance, relax the temperatures
// towards the solution, write them into the scene, and stop once the next
// update would be below the tolerance and every active element's solve
// converged. A confirming solve and a solve at fixed temperature give the
// reported fluxes.
//
// Written once: everything that touches a scene or a device goes through the
// hooks a backend supplies (temperature upload, longwave and shortwave traces,
// the per-element solver). The closures change the scene only through the
// upload hook; keeping the call all-or-nothing is the executor's part.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "core/backend_traits.h"
#include "core/processes/plant_requests.h"
#include "core/processes/plant_results.h"
#include "core/processes/scene_process_requests.h"
#include "core/processes/scene_process_results.h"

namespace vorn {

// Irradiance (W m^-2) on the front and back face of every element, as a trace
// returns it: before absorption.
struct FaceIrradiance {
    std::vector<float> top;
    std::vector<float> bottom;
};

// The per-element leaf energy balance without physiology, one value per
// element in each vector.
struct FixedEnergyResult {
    std::vector<float> temperature;
    std::vector<float> net_radiation;
    std::vector<float> sensible_heat;
    std::vector<float> latent_heat;
    std::vector<float> emitted_longwave;
    std::vector<std::uint8_t> converged;
};

// The shortwave pass of the energy balance: sun and sky light on both faces
// of every element, reflected once by the elements it meets.
struct ShortwavePass {
    std::int32_t n_samples = 0;      // rays per element
    float sw_direct = 0.0f;          // W m^-2 on a plane normal to the beam
    float sw_diffuse_radiance = 0.0f;  // W m^-2 sr^-1, isotropic sky
    float sun_direction[3] = {0.0f, 0.0f, 1.0f};  // towards the sun, any non-zero length
    const float* albedo = nullptr;  // per element
    std::int32_t n_elements = 0;
};

// What both closures reach of the scene.
struct ClosureSceneHooks {
    // Makes the given temperatures (K, one per element) the scene's
    // primitive temperatures.
    std::function<void(const std::vector<float>& temperatures)> upload_temperatures;
    // The scene's thermal exchange at its current primitive temperatures
    // under a sky of longwave radiance `sky_lw_radiance` (W m^-2 sr^-1), with
    // `n_samples` rays per element and face.
    std::function<FaceIrradiance(float sky_lw_radiance, std::int32_t n_samples)> trace_longwave;
    // Optional: throws to cancel the run (Ctrl-C); called before every pass.
    std::function<void()> check_interrupt;
};

struct DynamicPhotosynthesisHooks {
    ClosureSceneHooks scene;
    std::function<PhysiologyResult(const PhysiologyRequest&)> solve_physiology;
};

struct EnergyBalanceHooks {
    ClosureSceneHooks scene;
    // Only without precomputed shortwave.
    std::function<FaceIrradiance(const ShortwavePass&)> trace_shortwave;
    // Temperature (Newton-solved when `iterate`, else the given one) and
    // converged flags always; the four fluxes at least without `iterate`.
    std::function<FixedEnergyResult(const EnergyBalanceProcessRequest& request, const std::vector<float>& temperatures,
                                    const std::vector<float>& absorbed_shortwave,
                                    const std::vector<float>& absorbed_longwave, bool iterate)>
        solve_fixed_energy;
};

// Who runs the closure, for the result's execution record.
struct ClosureIdentity {
    BackendIdentity backend;
    const char* executor;
};

// One iteration's outcome: the largest temperature change over the active
// elements and whether every active element's solve converged.
struct ClosureStepResult {
    float max_change = 0.0f;
    bool all_converged = true;
};

// The update the next step would apply: over active elements, the largest
// damping x |solved - current| temperature; with no active element (0, true).
// Solver arrays of another length than `current`: std::runtime_error.
ClosureStepResult measure_closure_change(const std::vector<float>& solved_temperature,
                                         const std::vector<std::uint8_t>& solved_converged,
                                         const std::vector<float>& current_temperature, const std::uint8_t* active,
                                         float damping);

// Runs `body`, the scene changes of one call; on any failure, Ctrl-C
// included, puts back what the scene held before (the scene's
// snapshot_primitive_thermal_state, taken before the first change, and its
// restore_primitive_thermal_state, which cannot fail) and rethrows.
template <class Scene, class Body>
auto run_all_or_nothing(Scene& scene, Body&& body) {
    auto before = scene.snapshot_primitive_thermal_state();
    try {
        return body();
    } catch (...) {
        scene.restore_primitive_thermal_state(std::move(before));
        throw;
    }
}

// Both validate the request first. Inactive elements keep their initial
// temperature and report zero assimilation and fluxes and element_converged 0.
DynamicPhotosynthesisResult run_dynamic_photosynthesis_closure(const DynamicPhotosynthesisRequest& request,
                                                               const DynamicPhotosynthesisHooks& hooks,
                                                               const ClosureIdentity& identity);
EnergyBalanceProcessResult run_energy_balance_closure(const EnergyBalanceProcessRequest& request,
                                                      const EnergyBalanceHooks& hooks,
                                                      const ClosureIdentity& identity);

}  // namespace vorn
