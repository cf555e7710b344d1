/*
 * Runs a scene's energy balance and its dynamic photosynthesis by giving the shared closures a set
 * of Vulkan callbacks. Each entry point checks its request first, then works inside
 * run_all_or_nothing, where it sets the emissivities, makes the buffers that live for the whole
 * run and starts the closure. The closure calls back to set temperatures, trace radiation and
 * solve the elements, so the order of those steps lies in the closure and not here. The hooks hold
 * references to the scene and to objects local to the run's lambda, so they must not outlive it.
 */
#include "backends/vulkan/processes/scene_processes.h"

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "backends/vulkan/backend_record.h"
#include "backends/vulkan/context.h"
#include "backends/vulkan/processes/plant_processes.h"
#include "backends/vulkan/processes/process_pipelines.h"
#include "backends/vulkan/scene_manager.h"
#include "backends/vulkan/workflows/frame.h"
#include "core/processes/field_program.h"
#include "core/processes/process_closures.h"
#include "core/runtime/host_interpreter.h"

namespace vorn::vulkan {

namespace {

constexpr ClosureIdentity kEnergyBalanceIdentity{BackendIdentity::vulkan, "vulkan.slang.energy_balance_process"};
constexpr ClosureIdentity kDynamicIdentity{BackendIdentity::vulkan, "vulkan.slang.photosynthesis_process_dynamic"};

// Moves both faces out of a trace result. Each must hold exactly n values, so a trace over another
// number of primitives fails here and not later in the closure's per-element arithmetic.
FaceIrradiance sides_of(EnergyBalanceSides&& sides, std::size_t n) {
    if (sides.top.size() != n || sides.bottom.size() != n)
        throw std::runtime_error("native longwave result length does not match elements");
    return {std::move(sides.top), std::move(sides.bottom)};
}

// The hooks that both closures share. The scene is captured by reference and n by value, so the
// returned object is valid only while the scene lives.
ClosureSceneHooks vulkan_scene_hooks(VulkanSceneManager& scene, std::size_t n) {
    ClosureSceneHooks h;
    h.upload_temperatures = [&scene](const std::vector<float>& temperatures) {
        scene.set_primitive_temperatures(temperatures);
    };
    // The first argument picks the trace: 1 here, 0 in the shortwave hook below. The two places
    // where that hook passes direct and diffuse shortwave are zero, the direction is a fixed (0,
    // 0, 1) and no albedo is given; only the sky radiance and the sample count vary.
    h.trace_longwave = [&scene, n](float sky_lw_radiance, std::int32_t n_samples) {
        return sides_of(scene.run_energy_balance_single(1, n_samples, 0.0f, 0.0f, sky_lw_radiance, 0.0f, 0.0f, 1.0f,
                                                        true, {}),
                        n);
    };
    h.check_interrupt = &runtime::check_interrupt;
    return h;
}

// The sign is tested before the match, so a request of 0 elements on an empty scene is still
// refused, with the `positive` message. The scene's count is per instance triangle and itself
// throws when it does not fit an int.
void require_scene_elements(const VulkanSceneManager& scene, std::int32_t n, const char* positive,
                            const char* match) {
    if (n < 1) throw std::invalid_argument(positive);
    if (n != scene.n_primitives()) throw std::invalid_argument(match);
}

std::vector<float> values_of(const FloatRequestArray& a) { return std::vector<float>(a.data, a.data + a.size); }

// Order and widths must stay those of the shader's push record. The struct's size goes both into
// the pipeline layout and into each submit, so the two cannot drift apart.
struct FixedEnergyPushConstants {
    std::int32_t n_elements;
    float air_temperature;
    float vapor_pressure;
    std::int32_t max_iterations;
    float tolerance;
};

// The buffers of one energy-balance run: the per-element constants,
// uploaded once, the closure's changing inputs and the shader's outputs.
// The first absorbed shortwave stays for the run.
class FixedEnergyBuffers {
public:
    // Only the bindings that solve() touches have names. Binding 0 and bindings 4 to 8 hold the
    // constants that words() fills once.
    enum Binding : std::uint32_t {
        kTemperature = 1,
        kShortwave = 2,
        kLongwave = 3,
        kOutTemperature = 9,
        kOutNetRadiation = 10,
        kOutSensible = 11,
        kOutLatent = 12,
        kOutEmitted = 13,
        kOutConverged = 14,
        kBindings = 15,  // the run's stop word after them
    };

    // The request is kept by reference and must outlive this object. pipeline(scene) runs as an
    // argument of call_, so the bundle's layouts exist before the call makes its descriptor set
    // from them; the last argument adds the stop word.
    FixedEnergyBuffers(VulkanSceneManager& scene, const EnergyBalanceProcessRequest& r)
        : r_(r), n_(static_cast<std::uint64_t>(r.n_elements)), call_(scene.context(), pipeline(scene), words(r), "energy balance process", true) {}

    // One solve over all elements: upload the changing inputs, dispatch, read back. `newton`
    // decides both the iteration limit that is pushed and which outputs are returned.
    FixedEnergyResult solve(const std::vector<float>& temperatures, const std::vector<float>& absorbed_shortwave,
                            const std::vector<float>& absorbed_longwave, bool newton) {
        if (temperatures.size() != n_ || absorbed_shortwave.size() != n_ || absorbed_longwave.size() != n_)
            throw std::invalid_argument("fixed-energy inputs must hold one value per element");
        upload(kTemperature, temperatures);
        // Only the first call's shortwave reaches the device. Later calls have its length checked
        // but their values are not uploaded, so one object serves one run with one shortwave
        // field.
        if (!shortwave_uploaded_) {
            upload(kShortwave, absorbed_shortwave);
            shortwave_uploaded_ = true;
        }
        upload(kLongwave, absorbed_longwave);
        // With newton_max_iterations at 20, a call with `newton` set pushes 20 and one without it
        // pushes 0. ProcessPhase keeps only a pointer to this record, so it must live until submit
        // returns.
        const FixedEnergyPushConstants push{r_.n_elements, r_.air_temperature, r_.vapor_pressure,
                                            newton ? r_.newton_max_iterations : 0, r_.newton_tolerance};
        call_.submit(sizeof push, {{&push, n_}}, "energy balance process dispatch");
        FixedEnergyResult out;
        out.temperature = read_floats(call_.buffer(kOutTemperature), n_);
        const std::vector<std::uint32_t> converged = read_words(call_.buffer(kOutConverged), n_);
        out.converged.resize(n_);
        for (std::uint64_t i = 0; i < n_; ++i) out.converged[i] = converged[i] != 0 ? 1 : 0;
        // The fluxes are read back only for a call without iterations; after an iterating call
        // these four vectors stay empty.
        if (!newton) {
            out.net_radiation = read_floats(call_.buffer(kOutNetRadiation), n_);
            out.sensible_heat = read_floats(call_.buffer(kOutSensible), n_);
            out.latent_heat = read_floats(call_.buffer(kOutLatent), n_);
            out.emitted_longwave = read_floats(call_.buffer(kOutEmitted), n_);
        }
        return out;
    }

private:
    static const ComputePipelineBundle& pipeline(VulkanSceneManager& scene) {
        ComputePipelineBundle& b = scene.process_pipelines().fixed_energy;
        // One binding more than the data buffers, 16 in all, because the stop word sits at binding
        // 15. The count must agree with the `true` given to ProcessCall.
        ensure_storage_pipeline(scene.context(), b, scene.shader_path("energy_balance_process.spv"), kBindings + 1,
                                sizeof(FixedEnergyPushConstants), "energy balance process");
        return b;
    }
    static std::vector<std::vector<std::uint32_t>> words(const EnergyBalanceProcessRequest& r) {
        const std::uint64_t n = static_cast<std::uint64_t>(r.n_elements);
        // Every binding starts as n zero words. That gives outputs their size and lets the later
        // uploads of bindings 1 to 3 fit without making new buffers.
        std::vector<std::vector<std::uint32_t>> w(kBindings, std::vector<std::uint32_t>(n, 0));
        w[0] = byte_words(r.active.data, n);
        w[4] = float_words(r.emissivity.data, n);
        w[5] = float_words(r.sidedness.data, n);
        w[6] = float_words(r.sensible_derivative.data, n);
        w[7] = float_words(r.latent_coefficient.data, n);
        w[8] = float_words(r.ground_heat.data, n);
        return w;
    }
    void upload(std::uint32_t binding, const std::vector<float>& values) {
        // ProcessCall hands its buffers out as const, but the objects in its vector are not const,
        // so the cast is well defined.
        const_cast<Buffer&>(call_.buffer(binding)).upload(values.data(), values.size() * sizeof(float), 0);
    }

    const EnergyBalanceProcessRequest& r_;
    std::uint64_t n_;
    ProcessCall call_;
    bool shortwave_uploaded_ = false;
};

}  // namespace

EnergyBalanceProcessResult execute_energy_balance_process(VulkanSceneManager& scene,
                                                          const EnergyBalanceProcessRequest& request) {
    // All checks come before the guarded run, so a refused request has not yet touched
    // temperatures or emissivities.
    validate_energy_balance_elements(request);
    // The identity of the shader the longwave and shortwave traces dispatch.
    const FieldProgramSelection gate =
        process_field_program(scene, energy_balance_variant_file(EnergyBalanceVariant::element), false);
    require_scene_elements(scene, request.n_elements, "energy balance n_elements must be positive",
                           "energy balance element count must match the scene");
    const std::size_t n = static_cast<std::size_t>(request.n_elements);

    // The emissivities must be set inside this call, since only changes made within it are undone
    // on failure. The buffers and hooks are locals of the lambda and go when the closure returns
    // or throws.
    EnergyBalanceProcessResult result = run_all_or_nothing(scene, [&] {
        scene.set_primitive_emissivities(values_of(request.emissivity));
        FixedEnergyBuffers buffers(scene, request);
        EnergyBalanceHooks hooks;
        hooks.scene = vulkan_scene_hooks(scene, n);
        hooks.trace_shortwave = [&scene, n](const ShortwavePass& pass) {
            const std::vector<float> albedo(pass.albedo, pass.albedo + pass.n_elements);
            return sides_of(scene.run_energy_balance_single(0, pass.n_samples, pass.sw_direct,
                                                            pass.sw_diffuse_radiance, 0.0f, pass.sun_direction[0],
                                                            pass.sun_direction[1], pass.sun_direction[2], true,
                                                            albedo),
                            n);
        };
        // The hook's own request argument is ignored: the buffers were made from the same request
        // and already hold its constants.
        hooks.solve_fixed_energy = [&buffers](const EnergyBalanceProcessRequest&, const std::vector<float>& t,
                                              const std::vector<float>& sw, const std::vector<float>& lw,
                                              bool iterate) { return buffers.solve(t, sw, lw, iterate); };
        return run_energy_balance_closure(request, hooks, kEnergyBalanceIdentity);
    });
    // The gate was settled before the run, but its outcome is written to the record only once
    // there is a result to carry it.
    apply_field_program_selection(result.execution, gate);
    return result;
}

DynamicPhotosynthesisResult execute_photosynthesis_process_dynamic(VulkanSceneManager& scene,
                                                                   const DynamicPhotosynthesisRequest& request) {
    validate_dynamic_photosynthesis_request(request);
    require_dynamic_photosynthesis_capacity(request);
    require_scene_elements(scene, request.n_elements, "dynamic photosynthesis n_elements must be positive",
                           "dynamic photosynthesis element count must match the scene");
    const std::uint64_t n = static_cast<std::uint64_t>(request.n_elements);
    // Made before the guarded run. The pipeline is no part of the scene state that a failed run
    // has to restore, so later runs can use it again.
    const ComputePipelineBundle& pipeline = physiology_pipeline(scene);

    return run_all_or_nothing(scene, [&] {
        scene.set_primitive_emissivities(values_of(request.emissivity));
        // One workspace sized for n elements serves every solve of the run; the hook below
        // captures it by reference, so it must be declared outside the hook.
        PhysiologyWorkspace workspace(scene.context(), pipeline, n, n);
        DynamicPhotosynthesisHooks hooks;
        hooks.scene = vulkan_scene_hooks(scene, static_cast<std::size_t>(n));
        hooks.solve_physiology = [&workspace](const PhysiologyRequest& q) {
            PhysiologyResult result;
            run_physiology_solver(workspace, result, q);
            return result;
        };
        return run_dynamic_photosynthesis_closure(request, hooks, kDynamicIdentity);
    });
}

}  // namespace vorn::vulkan
