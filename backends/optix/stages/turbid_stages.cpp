#include "backends/optix/stages/turbid_stages.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "backends/optix/kernels/turbid_state.h"
#include "backends/optix/runs/element_run_support.h"
#include "backends/optix/runs/leaf_rrt_run.h"
#include "backends/optix/scene/scene_manager.h"
#include "core/capabilities/input_checks.h"
#include "core/capabilities/scene_band_count.h"

namespace vorn::optix {

namespace {

std::int32_t scene_media(const SceneManager& scene) { return clamp_device_index(scene.content().media.media.size()); }

// What every stage needs of the scene and the domain, checked before any
// device work.
void require_resident_stage(const SceneManager& scene, const TurbidDomain& domain, const char* unbuilt) {
    if (!scene.is_built() || scene.content().media.media.empty()) throw std::runtime_error(unbuilt);
    resident_turbid_domain_buffers(scene.turbid_residency(), domain.domain_id);
}

// Every output of the last leaf run, back on the host.
struct LeafRunValues {
    std::vector<float> top, bottom, direct_top, direct_bottom, sunlit;
};
LeafRunValues download_leaf_run(Simulator& simulator, const TurbidLeafRrtDeviceOutputs& out, bool direct) {
    const Simulator::LeafOutputs& o = simulator.leaf_rrt_buffers().published;
    const std::int64_t values = static_cast<std::int64_t>(out.n_samples) * out.n_bands;
    LeafRunValues v;
    download(v.top, o.bands[0], values, "download tvl top");
    download(v.bottom, o.bands[1], values, "download tvl bot");
    if (direct) {
        download(v.direct_top, o.bands[2], values, "download tvl direct top");
        download(v.direct_bottom, o.bands[3], values, "download tvl direct bot");
        download(v.sunlit, o.sunlit, out.n_samples, "download tvl sunlit probability");
    }
    return v;
}

}  // namespace

TurbidStateValues run_turbid_radiation_device(Simulator& simulator, SceneManager& scene, const TurbidDomain& domain,
                                              const TurbidRadiationRequest& r) {
    validate_turbid_radiation_request(r, domain.descriptor.view());
    require_resident_stage(scene, domain,
                           "OptiX Turbid radiation requires a built optical scene. No fallback was performed.");
    check_device_turbid_radiation(domain, r, scene_band_limit(scene.content()));
    const std::uint64_t n = r.band_count();
    const TurbidActiveMediaExpansion e = expand_turbid_active_media(domain, r, scene_media(scene));

    TurbidLeafRrtRequest t = init_turbid_leaf_rrt_request();
    attach_leaf_samples(e.samples, t);
    t.n_bands = static_cast<std::int32_t>(n);
    // Both budgets are positive; beyond the transfer's index they mean "as many as it takes".
    t.rays_per_sample = clamp_device_index(r.rays_per_sample);
    t.max_depth = clamp_device_index(r.max_depth);
    t.seed = r.seed;
    t.sun_dir_x = r.sun_direction[0];
    t.sun_dir_y = r.sun_direction[1];
    t.sun_dir_z = r.sun_direction[2];
    t.sun_irradiance = r.direct_irradiance.data();
    t.sky_diffuse_radiance = e.sky_radiance.data();
    t.medium_reflectance = e.medium_reflectance.data();
    t.medium_back_reflectance = e.medium_back_reflectance.data();
    t.medium_transmittance = e.medium_transmittance.data();
    t.medium_optics_given = e.medium_optics_given.data();
    const auto run = simulator.begin_run();
    const LeafRunValues v = download_leaf_run(simulator, run_turbid_leaf_rrt_impl(simulator, scene, t), true);

    TurbidLeafRrtResultView view;
    view.top = v.top.data();
    view.bottom = v.bottom.data();
    view.direct_top = v.direct_top.data();
    view.direct_bottom = v.direct_bottom.data();
    view.sunlit = v.sunlit.data();
    view.samples = v.sunlit.size();
    view.bands = n;
    return assemble_turbid_radiation_state(domain, r, view);
}

TurbidStateValues run_turbid_static_physiology_device(SceneManager& scene, const TurbidDomain& domain,
                                                      const StaticPhysiologyRequest& request,
                                                      const TurbidState& radiation) {
    validate_static_physiology_request(request, domain.descriptor.view());
    require_resident_stage(scene, domain,
                           "OptiX Turbid static physiology requires a built optical scene. No fallback was performed.");
    return solve_turbid_static_physiology_samples(domain, request, radiation);
}

TurbidEnergyBalanceOutcome run_resident_turbid_energy_balance(Simulator& simulator, SceneManager& scene,
                                                              const TurbidDomain& domain,
                                                              const TurbidEnergyBalanceRequest& request,
                                                              const TurbidState& source) {
    validate_turbid_energy_balance_request(request, domain.descriptor.view());
    require_resident_stage(scene, domain,
                           "OptiX Turbid energy balance requires a built optical scene. No fallback was performed.");
    check_device_index(domain.sample_pool.samples.size(), "Turbid energy-balance sample");
    check_device_index(request.owners.size(), "Turbid energy-balance owner");
    const std::int32_t instances = clamp_device_index(static_cast<std::uint64_t>(std::max<std::int64_t>(scene.num_instances(), 0)));
    const auto run = simulator.begin_run();
    // One longwave pass: the device leaf transfer in thermal mode over one band.
    const TurbidLongwaveTrace trace = [&simulator, &scene](const TurbidLongwavePass& pass) {
        TurbidLeafRrtRequest t = init_turbid_leaf_rrt_request();
        attach_leaf_samples(pass.samples, t);
        t.n_bands = 1;
        t.rays_per_sample = pass.rays_per_sample;
        t.max_depth = pass.max_depth;
        t.sky_diffuse_radiance = &pass.sky;
        t.thermal_mode = true;
        t.instance_lw_radiance = pass.instance_radiance.data();
        t.instance_emissivity = pass.instance_emissivity.data();
        t.medium_reflectance = pass.zero_optics.data();
        t.medium_back_reflectance = pass.zero_optics.data();
        t.medium_transmittance = pass.zero_optics.data();
        t.medium_optics_given = pass.optics_given.data();
        LeafRunValues v = download_leaf_run(simulator, run_turbid_leaf_rrt_impl(simulator, scene, t), false);
        return TurbidFaceIrradiance{std::move(v.top), std::move(v.bottom)};
    };
    return run_turbid_energy_balance_stage(domain, request, source, scene_media(scene), instances, trace);
}

}  // namespace vorn::optix
