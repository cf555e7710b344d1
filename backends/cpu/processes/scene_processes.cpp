/*
 * Couples radiation traced in the scene with the energy balance or physiology of its elements.
 * Each entry point checks the request against the scene, then sets the emissivities and runs a
 * backend-neutral closure inside one all-or-nothing call. The closure reaches the CPU through
 * hooks that upload temperatures, trace irradiance and solve the elements. The scene hooks capture
 * the scene by reference, so it must outlive them.
 */
#include "backends/cpu/processes/scene_processes.h"

#include <stdexcept>
#include <utility>

#include "backends/cpu/element_hemisphere_run.h"
#include "backends/cpu/processes/plant_processes.h"
#include "backends/cpu/scene/scene_manager.h"
#include "core/runtime/worker_pool.h"
#include "core/physics/leaf_physiology.h"
#include "core/processes/physiology_elements.h"
#include "core/transport/element_hemisphere.h"

namespace vorn::embree {

namespace {

constexpr ClosureIdentity kEnergyBalanceIdentity{BackendIdentity::embree, "embree.cpu.energy_balance_process"};
constexpr ClosureIdentity kDynamicIdentity{BackendIdentity::embree, "embree.cpu.photosynthesis_process_dynamic"};

// Overwrites the settings common to both band kinds in the caller's request, so values set there
// beforehand for these three fields are lost. The face arrays are moved out, top first, without a
// copy.
FaceIrradiance trace_elements(const EmbreeSceneManager& scene, ElementHemisphereRequest& q) {
    q.two_sided = true;
    q.num_threads = 0;
    q.scene_guarded = true;
    ElementIrradiance e = integrate_element_hemisphere_cpu(scene, q);
    return {std::move(e.top), std::move(e.bottom)};
}

ClosureSceneHooks cpu_scene_hooks(EmbreeSceneManager& scene) {
    ClosureSceneHooks h;
    h.upload_temperatures = [&scene](const std::vector<float>& temperatures) {
        scene.set_primitive_temperatures(temperatures);
    };
    // The request built here holds no temperatures: they reach the scene through
    // upload_temperatures, so a closure has to upload new values before it traces with them.
    h.trace_longwave = [&scene](float sky_lw_radiance, std::int32_t n_samples) {
        ElementHemisphereRequest q;
        q.n_samples = n_samples;
        q.band_kind = transport::kElementBandLongwave;
        q.sky_lw_radiance = sky_lw_radiance;
        return trace_elements(scene, q);
    };
    h.check_interrupt = &runtime::check_interrupt;
    return h;
}

void require_scene_elements(const EmbreeSceneManager& scene, std::int32_t n, const char* message) {
    // The cast also rejects negative counts: -1 becomes 2^64 - 1, which matches no scene.
    if (static_cast<std::uint64_t>(n) != scene.n_primitives()) throw std::invalid_argument(message);
}

// Copies the borrowed request array into a vector of its own, as the scene setter is given a
// vector. A size of zero gives an empty one.
std::vector<float> values_of(const FloatRequestArray& a) { return std::vector<float>(a.data, a.data + a.size); }

}  // namespace

EnergyBalanceHooks cpu_energy_balance_hooks(EmbreeSceneManager& scene) {
    EnergyBalanceHooks h;
    h.scene = cpu_scene_hooks(scene);
    h.trace_shortwave = [&scene](const ShortwavePass& pass) {
        ElementHemisphereRequest q;
        q.n_samples = pass.n_samples;
        q.band_kind = transport::kElementBandShortwave;
        // The request points into `pass` for the sun and sky terms. This is sound because the
        // trace finishes before the hook returns; the request must not be kept beyond the call.
        q.sun_irradiance = &pass.sw_direct;
        q.sky_diffuse_radiance = &pass.sw_diffuse_radiance;
        q.sky_lw_radiance = 0.0f;
        for (int k = 0; k < 3; ++k) q.sun_direction[k] = pass.sun_direction[k];
        q.sw_albedos = pass.albedo;
        return trace_elements(scene, q);
    };
    h.solve_fixed_energy = &solve_fixed_energy_cpu;
    return h;
}

DynamicPhotosynthesisHooks cpu_dynamic_photosynthesis_hooks(EmbreeSceneManager& scene) {
    DynamicPhotosynthesisHooks h;
    h.scene = cpu_scene_hooks(scene);
    // This is the same solver as the standalone physiology run, so each call validates its request
    // again and allocates a new result.
    h.solve_physiology = &solve_physiology_elements_cpu;
    return h;
}

// Solves each element against absorbed shortwave and longwave that stay fixed during the call;
// updating the radiation for the new temperatures is left to the closure.
FixedEnergyResult solve_fixed_energy_cpu(const EnergyBalanceProcessRequest& r, const std::vector<float>& temperatures,
                                         const std::vector<float>& absorbed_shortwave,
                                         const std::vector<float>& absorbed_longwave, bool iterate) {
    const std::int64_t n = r.n_elements;
    if (n <= 0) throw std::invalid_argument("energy balance n_elements must be positive");
    const auto count = static_cast<std::size_t>(n);
    // The element solver receives bare pointers without lengths, so a short vector has to be
    // caught here. The request's own arrays are not measured again and must arrive validated.
    if (temperatures.size() != count || absorbed_shortwave.size() != count || absorbed_longwave.size() != count) {
        throw std::invalid_argument("fixed-energy inputs must hold one value per element");
    }
    FixedEnergyResult out;
    for (auto* v : {&out.temperature, &out.net_radiation, &out.sensible_heat, &out.latent_heat,
                    &out.emitted_longwave}) {
        v->assign(count, 0.0f);
    }
    out.converged.assign(count, 0);
    // With `iterate` false the Newton limit is 0, so no iteration is allowed whatever limit the
    // request holds. The initialiser is positional and must follow the field order of
    // FixedEnergyArrays.
    const FixedEnergyArrays arrays{static_cast<std::int32_t>(n), r.active.data,         temperatures.data(),
                                   absorbed_shortwave.data(),  absorbed_longwave.data(), r.emissivity.data,
                                   r.sidedness.data,           r.sensible_derivative.data, r.latent_coefficient.data,
                                   r.ground_heat.data,         r.air_temperature,        r.vapor_pressure,
                                   iterate ? r.newton_max_iterations : 0, r.newton_tolerance};
#pragma omp parallel for schedule(static)
    // Each iteration writes only index i, so the thread count does not affect the results. An
    // exception may not leave an OpenMP loop, which is why the input checks stand before it.
    for (std::int64_t i = 0; i < n; ++i) {
        const physics::LeafEnergyBalanceOutput o = solve_fixed_energy_element(arrays, i);
        out.temperature[i] = o.temperature;
        out.net_radiation[i] = o.net_radiation;
        out.sensible_heat[i] = o.sensible_heat;
        out.latent_heat[i] = o.latent_heat;
        out.emitted_longwave[i] = o.emitted_longwave;
        out.converged[i] = o.converged;
    }
    return out;
}

// The emissivities are set on `scene`, while the traces use the scene captured by `hooks`, so both
// must be the same one. Validation, gate and element count are all checked before the scene is
// changed.
EnergyBalanceProcessResult run_energy_balance_process_cpu(EmbreeSceneManager& scene,
                                                          const EnergyBalanceProcessRequest& request,
                                                          const EnergyBalanceHooks& hooks) {
    validate_energy_balance_elements(request);
    // The program key names the scene's kind, although the process works on surface elements.
    const char* entry = mesh_entry_word(field_program_scene_facts(scene.content()));
    const FieldProgramSelection gate = check_cpu_process_field_program(scene.content(), entry);
    require_scene_elements(scene, request.n_elements, "energy balance element count must match the scene");
    // Setting the emissivities inside the guarded call puts that change under the same
    // all-or-nothing rule as the closure's temperature uploads.
    EnergyBalanceProcessResult result = run_all_or_nothing(scene, [&] {
        scene.set_primitive_emissivities(values_of(request.emissivity));
        return run_energy_balance_closure(request, hooks, kEnergyBalanceIdentity);
    });
    // Applied last, because the closure returns a complete new result and the selection has to go
    // into its record.
    apply_field_program_selection(result.execution, gate);
    return result;
}

EnergyBalanceProcessResult run_energy_balance_process_cpu(EmbreeSceneManager& scene,
                                                          const EnergyBalanceProcessRequest& request) {
    return run_energy_balance_process_cpu(scene, request, cpu_energy_balance_hooks(scene));
}

DynamicPhotosynthesisResult run_photosynthesis_process_dynamic_cpu(EmbreeSceneManager& scene,
                                                                   const DynamicPhotosynthesisRequest& request,
                                                                   const DynamicPhotosynthesisHooks& hooks) {
    validate_dynamic_photosynthesis_request(request);
    // Capacity is checked separately from the request's validity, and still before any scene state
    // is touched.
    require_dynamic_photosynthesis_capacity(request);
    require_scene_elements(scene, request.n_elements, "dynamic photosynthesis element count must match the scene");
    return run_all_or_nothing(scene, [&] {
        scene.set_primitive_emissivities(values_of(request.emissivity));
        return run_dynamic_photosynthesis_closure(request, hooks, kDynamicIdentity);
    });
}

DynamicPhotosynthesisResult run_photosynthesis_process_dynamic_cpu(EmbreeSceneManager& scene,
                                                                   const DynamicPhotosynthesisRequest& request) {
    // The default hooks are built over the very scene that is passed on, which keeps emissivities,
    // temperatures and traces on one scene.
    return run_photosynthesis_process_dynamic_cpu(scene, request, cpu_dynamic_photosynthesis_hooks(scene));
}

}  // namespace vorn::embree
