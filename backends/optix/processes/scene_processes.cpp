/*
 * Runs the two plant processes that feed back into the scene: the energy balance and dynamic
 * photosynthesis. Neither contains the iteration itself; each builds a set of hooks that trace
 * radiation, set scene temperatures and solve on the device, and hands them to a closure that
 * decides when to call them. Both first check the request and its element count against the scene,
 * then begin a simulator run and do all scene changes inside run_all_or_nothing. Device buffers
 * are created once per run and kept over the closure's calls, so constants are uploaded a single
 * time.
 */
#include "backends/optix/processes/scene_processes.h"

#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "backends/optix/backend_record.h"
#include "backends/optix/kernels/plant_process_kernels.h"
#include "backends/optix/processes/device_arrays.h"
#include "backends/optix/processes/plant_processes.h"
#include "backends/optix/runs/energy_balance_run.h"
#include "backends/optix/scene/scene_manager.h"
#include "core/capabilities/sha256.h"
#include "core/processes/field_program.h"
#include "core/runtime/host_interpreter.h"

namespace vorn::optix {

namespace {

// Passed to the closures to name the backend and executor of the run; the gate selection is not
// part of it.
constexpr ClosureIdentity kEnergyBalanceIdentity{BackendIdentity::optix, "optix.cuda.energy_balance_process"};
constexpr ClosureIdentity kDynamicIdentity{BackendIdentity::optix, "optix.cuda.photosynthesis_process_dynamic"};

// Shared by the longwave and shortwave hooks, so both get the same length check and hand the
// closure host vectors for the two faces.
FaceIrradiance trace_to_host(Simulator& simulator, SceneManager& scene, const EnergyBalanceRequest& request,
                             std::size_t n) {
    FaceIrradiance f;
    run_energy_balance_to_host(simulator, scene, request, f.top, f.bottom);
    // Both faces must have one value per element before the closure sees them; a mismatch raises a
    // runtime error, as it comes from the trace and not from the request.
    if (f.top.size() != n || f.bottom.size() != n) {
        throw std::runtime_error("native longwave result length does not match elements");
    }
    return f;
}

// The hooks hold references to the simulator and the scene, so they must not outlive either. The
// element count is captured by value.
ClosureSceneHooks cuda_scene_hooks(Simulator& simulator, SceneManager& scene, std::size_t n) {
    ClosureSceneHooks h;
    h.upload_temperatures = [&scene](const std::vector<float>& temperatures) {
        scene.set_primitive_temperatures(temperatures);
    };
    h.trace_longwave = [&simulator, &scene, n](float sky_lw_radiance, std::int32_t n_samples) {
        EnergyBalanceRequest q;
        // Band type 1 goes with the longwave trace and 0 with the shortwave one further down.
        // Fields not set here keep the defaults of EnergyBalanceRequest.
        q.band_type = 1;
        q.n_samples = n_samples;
        q.sky_lw_radiance = sky_lw_radiance;
        q.two_sided = true;
        return trace_to_host(simulator, scene, q, n);
    };
    h.check_interrupt = &runtime::check_interrupt;
    return h;
}

// The sign is tested first: cast to unsigned, -1 would otherwise be reported as a mismatch with
// the scene instead of a count that is not positive. The caller supplies both messages.
void require_scene_elements(const SceneManager& scene, std::int32_t n, const char* positive, const char* match) {
    if (n < 1) throw std::invalid_argument(positive);
    if (static_cast<std::uint64_t>(n) != scene.n_primitives()) throw std::invalid_argument(match);
}

// Makes an owned copy, since the scene setter is given a vector while the request holds a pointer
// and a size.
std::vector<float> values_of(const FloatRequestArray& a) { return std::vector<float>(a.data, a.data + a.size); }

// The device side of one energy-balance run: the per-element constants,
// uploaded once, the closure's changing inputs and the kernel's outputs.
// The first absorbed shortwave stays for the run.
class FixedEnergyBuffers {
public:
    // Allocates every array at n_ elements, which works because n_ is declared ahead of them and
    // so is initialised first. Only the values that stay fixed for the run are uploaded here;
    // temperature and absorbed radiation wait for solve().
    explicit FixedEnergyBuffers(const EnergyBalanceProcessRequest& r)
        : r_(r),
          n_(static_cast<std::size_t>(r.n_elements)),
          active_(n_, kProcessArrayLabels),
          temperature_(n_, kProcessArrayLabels),
          absorbed_shortwave_(n_, kProcessArrayLabels),
          absorbed_longwave_(n_, kProcessArrayLabels),
          emissivity_(n_, kProcessArrayLabels),
          sidedness_(n_, kProcessArrayLabels),
          sensible_derivative_(n_, kProcessArrayLabels),
          latent_coefficient_(n_, kProcessArrayLabels),
          ground_heat_(n_, kProcessArrayLabels),
          temperature_out_(n_, kProcessArrayLabels),
          net_radiation_(n_, kProcessArrayLabels),
          sensible_heat_(n_, kProcessArrayLabels),
          latent_heat_(n_, kProcessArrayLabels),
          emitted_longwave_(n_, kProcessArrayLabels),
          converged_(n_, kProcessArrayLabels) {
        active_.upload(r.active.data);
        emissivity_.upload(r.emissivity.data);
        sidedness_.upload(r.sidedness.data);
        sensible_derivative_.upload(r.sensible_derivative.data);
        latent_coefficient_.upload(r.latent_coefficient.data);
        ground_heat_.upload(r.ground_heat.data);
    }

    // With newton true it iterates for the temperature and returns only that and the convergence
    // flags; with newton false it also returns the fluxes. The buffers are reused, so each call
    // overwrites the outputs of the one before.
    FixedEnergyResult solve(const std::vector<float>& temperatures, const std::vector<float>& absorbed_shortwave,
                            const std::vector<float>& absorbed_longwave, bool newton) {
        // The uploads take bare pointers and copy n_ values, so a shorter vector would be read
        // past its end.
        if (temperatures.size() != n_ || absorbed_shortwave.size() != n_ || absorbed_longwave.size() != n_) {
            throw std::invalid_argument("fixed-energy inputs must hold one value per element");
        }
        temperature_.upload(temperatures.data());
        // Later calls still have their shortwave checked for length, but its values are not sent.
        // A caller whose absorbed shortwave changes needs a new FixedEnergyBuffers.
        if (!shortwave_uploaded_) {
            absorbed_shortwave_.upload(absorbed_shortwave.data());
            shortwave_uploaded_ = true;
        }
        absorbed_longwave_.upload(absorbed_longwave.data());
        // Filled by position. When newton is false the iteration limit is passed as 0, whatever
        // the request says, so the same kernel serves both kinds of call.
        const FixedEnergyArrays d{r_.n_elements,
                                  active_.get(),
                                  temperature_.get(),
                                  absorbed_shortwave_.get(),
                                  absorbed_longwave_.get(),
                                  emissivity_.get(),
                                  sidedness_.get(),
                                  sensible_derivative_.get(),
                                  latent_coefficient_.get(),
                                  ground_heat_.get(),
                                  r_.air_temperature,
                                  r_.vapor_pressure,
                                  newton ? r_.newton_max_iterations : 0,
                                  r_.newton_tolerance};
        kernels::solve_fixed_energy(d, {temperature_out_.get(), net_radiation_.get(), sensible_heat_.get(),
                                        latent_heat_.get(), emitted_longwave_.get(), converged_.get()});
        FixedEnergyResult out;
        out.temperature = temperature_out_.download();
        out.converged = converged_.download();
        // After a newton call these four vectors stay empty; a caller that wants fluxes has to
        // make a further call with newton false.
        if (!newton) {
            out.net_radiation = net_radiation_.download();
            out.sensible_heat = sensible_heat_.download();
            out.latent_heat = latent_heat_.download();
            out.emitted_longwave = emitted_longwave_.download();
        }
        return out;
    }

private:
    // A reference, not a copy: solve() reads its scalars on each call, so the request must outlive
    // this object.
    const EnergyBalanceProcessRequest& r_;
    std::size_t n_;
    DeviceBytes active_;
    DeviceFloats temperature_, absorbed_shortwave_, absorbed_longwave_, emissivity_, sidedness_,
        sensible_derivative_, latent_coefficient_, ground_heat_, temperature_out_, net_radiation_, sensible_heat_,
        latent_heat_, emitted_longwave_;
    DeviceBytes converged_;
    bool shortwave_uploaded_ = false;
};

}  // namespace

// Separate from the identity of the static processes, so the energy balance can be told apart from
// them in the gate.
const std::string& energy_balance_process_source_identity() {
    static const std::string identity =
        sha256_hex_of_string("vorn cuda energy-balance process: fixed-energy kernel and longwave re-trace v1");
    return identity;
}

// Validates, gates and checks the launch before the run begins, so a request refused by these
// steps has not changed the scene. The closure then drives the hooks, and the gate goes into the
// finished record.
EnergyBalanceProcessResult execute_energy_balance_process(Simulator& simulator, SceneManager& scene,
                                                          const EnergyBalanceProcessRequest& request) {
    validate_energy_balance_elements(request);
    const FieldProgramSelection gate =
        mesh_field_program(scene.content(), kOptixBackend.word, kOptixBackend.field_program_coverage_count,
                           energy_balance_process_source_identity());
    require_scene_elements(scene, request.n_elements, "energy balance n_elements must be positive",
                           "energy balance element count must match the scene");
    kernels::check_process_launch(static_cast<std::uint64_t>(request.n_elements), "solve_fixed_energy_kernel");
    // Not used by name, but it lives until the function returns and so spans the whole closure.
    const auto run = simulator.begin_run();
    const std::size_t n = static_cast<std::size_t>(request.n_elements);

    EnergyBalanceProcessResult result = run_all_or_nothing(scene, [&] {
        // Set before the closure starts, so the first longwave trace already uses the request's
        // emissivities.
        scene.set_primitive_emissivities(values_of(request.emissivity));
        // Declared before the hooks that refer to it, and therefore destroyed after them.
        FixedEnergyBuffers buffers(request);
        EnergyBalanceHooks hooks;
        hooks.scene = cuda_scene_hooks(simulator, scene, n);
        // Turns one shortwave pass into a trace request. The albedo count is the pass's element
        // count, while the length of the traced result is checked against n.
        hooks.trace_shortwave = [&simulator, &scene, n](const ShortwavePass& pass) {
            EnergyBalanceRequest q;
            q.band_type = 0;
            q.n_samples = pass.n_samples;
            q.sun_irradiance = pass.sw_direct;
            q.sky_diffuse_radiance = pass.sw_diffuse_radiance;
            q.sun_dir_x = pass.sun_direction[0];
            q.sun_dir_y = pass.sun_direction[1];
            q.sun_dir_z = pass.sun_direction[2];
            q.two_sided = true;
            q.sw_albedos = pass.albedo;
            q.sw_albedos_count = static_cast<std::uint32_t>(pass.n_elements);
            return trace_to_host(simulator, scene, q, n);
        };
        // The request argument is ignored because buffers already holds this run's request and its
        // uploaded constants. The last flag becomes solve()'s newton.
        hooks.solve_fixed_energy = [&buffers](const EnergyBalanceProcessRequest&, const std::vector<float>& t,
                                              const std::vector<float>& sw, const std::vector<float>& lw,
                                              bool iterate) { return buffers.solve(t, sw, lw, iterate); };
        return run_energy_balance_closure(request, hooks, kEnergyBalanceIdentity);
    });
    apply_field_program_selection(result.execution, gate);
    return result;
}

// Same course as the energy balance, but the device side is a physiology workspace, there is no
// shortwave hook, and no Field-program selection is made or applied.
DynamicPhotosynthesisResult execute_photosynthesis_process_dynamic(Simulator& simulator, SceneManager& scene,
                                                                   const DynamicPhotosynthesisRequest& request) {
    validate_dynamic_photosynthesis_request(request);
    require_dynamic_photosynthesis_capacity(request);
    require_scene_elements(scene, request.n_elements, "dynamic photosynthesis n_elements must be positive",
                           "dynamic photosynthesis element count must match the scene");
    kernels::check_process_launch(static_cast<std::uint64_t>(request.n_elements), "solve_physiology_kernel");
    const auto run = simulator.begin_run();
    const std::size_t n = static_cast<std::size_t>(request.n_elements);

    return run_all_or_nothing(scene, [&] {
        scene.set_primitive_emissivities(values_of(request.emissivity));
        // The second n is the APAR count: one value per element. A physiology request with a
        // different APAR size is rejected by the solve.
        PhysiologyWorkspace workspace(n, n);
        DynamicPhotosynthesisHooks hooks;
        hooks.scene = cuda_scene_hooks(simulator, scene, n);
        // The workspace is shared by all calls of this hook, so the first one uploads the
        // constants and fixes the energy-balance mode for the rest. Each call returns a fresh
        // result, so the closure may keep earlier ones.
        hooks.solve_physiology = [&workspace](const PhysiologyRequest& q) {
            PhysiologyResult result;
            solve_physiology_workspace(workspace, result, q);
            return result;
        };
        return run_dynamic_photosynthesis_closure(request, hooks, kDynamicIdentity);
    });
}

}  // namespace vorn::optix
