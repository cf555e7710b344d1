/*
 * Runs the shared energy-balance stage with CPU ray tracing supplying its longwave passes. The
 * entry point checks the request, the scene and the counts, then hands the stage a callback that
 * turns a pass into a one-band thermal leaf transfer and returns its top and bottom irradiance.
 */
#include "backends/cpu/turbid_energy_balance.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "backends/cpu/leaf_rrt_run.h"
#include "backends/cpu/scene/scene_manager.h"
#include "core/capabilities/input_checks.h"
#include "core/runtime/worker_pool.h"

namespace vorn::embree {

namespace {

// One longwave pass with the CPU leaf transfer.
TurbidFaceIrradiance trace_longwave_pass(const EmbreeSceneManager& scene, const TurbidLongwavePass& pass) {
    // Checked before each trace, so an interrupt can stop the stage between passes.
    runtime::check_interrupt();
    TurbidLeafRrtRequest t;
    attach_leaf_samples(pass.samples, t);
    t.n_bands = 1;
    t.rays_per_sample = pass.rays_per_sample;
    t.max_depth = pass.max_depth;
    t.sky_diffuse_radiance = &pass.sky;
    t.thermal_mode = true;
    t.instance_lw_radiance = pass.instance_radiance.data();
    t.instance_emissivity = pass.instance_emissivity.data();
    // One zero array serves as all three optics tables, and its length gives the medium count. The
    // request borrows the pass's arrays, which must outlive the trace.
    t.medium_reflectance = pass.zero_optics.data();
    t.medium_back_reflectance = pass.zero_optics.data();
    t.medium_transmittance = pass.zero_optics.data();
    t.medium_optics_given = pass.optics_given.data();
    t.n_media = static_cast<std::int32_t>(pass.zero_optics.size());
    TurbidLeafRrtResult traced = turbid_leaf_rrt_cpu(scene, t);
    return {std::move(traced.top), std::move(traced.bottom)};
}

}  // namespace

TurbidEnergyBalanceOutcome run_turbid_energy_balance_cpu(const EmbreeSceneManager& scene, const TurbidDomain& domain,
                                                         const TurbidEnergyBalanceRequest& request,
                                                         const TurbidState& source) {
    validate_turbid_energy_balance_request(request, domain.descriptor.view());
    scene.require_runnable();
    if (!scene.is_built() || scene.media().media.empty())
        throw std::runtime_error(
            "Embree Turbid energy balance requires a built optical scene. No fallback was performed.");
    // The counts are checked before the stage starts, ahead of any tracing.
    check_device_index(domain.sample_pool.samples.size(), "Turbid energy-balance sample");
    check_device_index(request.owners.size(), "Turbid energy-balance owner");
    const auto media = static_cast<std::int32_t>(scene.media().media.size());
    // The instance count is clamped rather than refused: 3,000,000,000 would become 2,147,483,647.
    const auto instances = static_cast<std::int32_t>(
        std::min<std::size_t>(scene.num_instances(), std::numeric_limits<std::int32_t>::max()));
    // The callback holds the scene by reference, so it must not be kept beyond this call.
    return run_turbid_energy_balance_stage(
        domain, request, source, media, instances,
        [&scene](const TurbidLongwavePass& pass) { return trace_longwave_pass(scene, pass); });
}

}  // namespace vorn::embree
