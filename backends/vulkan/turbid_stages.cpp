#include "backends/vulkan/turbid_stages.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "backends/vulkan/scene_manager.h"
#include "backends/vulkan/workflows/turbid_leaf_rrt.h"
#include "core/capabilities/input_checks.h"
#include "core/capabilities/scene_band_count.h"
#include "core/runtime/host_interpreter.h"

namespace vorn::vulkan {

namespace {

std::int32_t scene_media(const VulkanSceneManager& scene) { return clamp_device_index(scene.content().media.media.size()); }

// What every stage needs of the scene and the domain, checked before any
// device work.
void require_resident_stage(const VulkanSceneManager& scene, const TurbidDomain& domain, const char* unbuilt) {
    if (!scene.is_built() || scene.content().media.media.empty()) throw std::runtime_error(unbuilt);
    find_resident_turbid_domain(scene.turbid_residency(), domain.domain_id,
                                "Resident Vulkan TurbidDomain has no device buffers. No fallback was performed.");
}

// The transfer's seed is 32 bits: both halves of the request's fold into it.
std::uint32_t transfer_seed(std::uint64_t seed) { return static_cast<std::uint32_t>(seed ^ (seed >> 32)); }

}  // namespace

TurbidStateValues run_turbid_radiation_vulkan(VulkanSceneManager& scene, const TurbidDomain& domain,
                                              const TurbidRadiationRequest& r) {
    validate_turbid_radiation_request(r, domain.descriptor.view());
    require_resident_stage(scene, domain,
                           "Vulkan Turbid radiation requires a built optical scene. No fallback was performed.");
    check_device_turbid_radiation(domain, r, scene_band_limit(scene.content()));
    const std::uint64_t s = domain.sample_pool.samples.size(), n = r.band_count();
    TurbidActiveMediaExpansion e = expand_turbid_active_media(domain, r, scene_media(scene));

    TurbidLeafRrtRequest t;
    attach_leaf_samples(e.samples, t);
    t.n_bands = static_cast<std::int32_t>(n);
    // Both budgets are positive; beyond the transfer's index they mean "as many as it takes".
    t.rays_per_sample = clamp_device_index(r.rays_per_sample);
    t.max_depth = clamp_device_index(r.max_depth);
    t.seed = transfer_seed(r.seed);
    std::copy(r.sun_direction, r.sun_direction + 3, t.sun_direction);
    t.sun_irradiance = r.direct_irradiance;
    t.sky_diffuse_radiance = std::move(e.sky_radiance);
    t.medium_reflectance = std::move(e.medium_reflectance);
    t.medium_back_reflectance = std::move(e.medium_back_reflectance);
    t.medium_transmittance = std::move(e.medium_transmittance);
    t.medium_optics_given = std::move(e.medium_optics_given);
    const TurbidLeafRrtResult out = scene.run_turbid_stage_leaf_rrt(t);
    if (out.top.size() != s * n || out.bottom.size() != s * n || out.direct_top.size() != s * n ||
        out.direct_bottom.size() != s * n || out.sunlit_probability.size() != s)
        throw std::logic_error("Vulkan Turbid leaf transfer result shape mismatch");

    TurbidLeafRrtResultView view;
    view.top = out.top.data();
    view.bottom = out.bottom.data();
    view.direct_top = out.direct_top.data();
    view.direct_bottom = out.direct_bottom.data();
    view.sunlit = out.sunlit_probability.data();
    view.samples = s;
    view.bands = n;
    return assemble_turbid_radiation_state(domain, r, view);
}

TurbidStateValues run_turbid_static_physiology_vulkan(VulkanSceneManager& scene, const TurbidDomain& domain,
                                                      const StaticPhysiologyRequest& request,
                                                      const TurbidState& radiation) {
    validate_static_physiology_request(request, domain.descriptor.view());
    require_resident_stage(scene, domain,
                           "Vulkan Turbid static physiology requires a built optical scene. No fallback was performed.");
    return solve_turbid_static_physiology_samples(domain, request, radiation);
}

TurbidEnergyBalanceOutcome run_turbid_energy_balance_vulkan(VulkanSceneManager& scene, const TurbidDomain& domain,
                                                            const TurbidEnergyBalanceRequest& request,
                                                            const TurbidState& source) {
    validate_turbid_energy_balance_request(request, domain.descriptor.view());
    require_resident_stage(scene, domain,
                           "Vulkan Turbid energy balance requires a built optical scene. No fallback was performed.");
    check_device_index(domain.sample_pool.samples.size(), "Turbid energy-balance sample");
    check_device_index(request.owners.size(), "Turbid energy-balance owner");
    const std::int32_t instances = clamp_device_index(static_cast<std::uint64_t>(std::max<std::int64_t>(scene.num_instances(), 0)));
    // One longwave pass: the leaf transfer in thermal mode over one band.
    const TurbidLongwaveTrace trace = [&scene](const TurbidLongwavePass& pass) {
        runtime::check_interrupt();
        TurbidLeafRrtRequest t;
        attach_leaf_samples(pass.samples, t);
        t.n_bands = 1;
        t.rays_per_sample = pass.rays_per_sample;
        t.max_depth = pass.max_depth;
        t.sun_irradiance = {0.0f};
        t.sky_diffuse_radiance = {pass.sky};
        t.thermal_mode = true;
        t.instance_lw_radiance = pass.instance_radiance;
        t.instance_emissivity = pass.instance_emissivity;
        t.medium_reflectance = pass.zero_optics;
        t.medium_back_reflectance = pass.zero_optics;
        t.medium_transmittance = pass.zero_optics;
        t.medium_optics_given = pass.optics_given;
        TurbidLeafRrtResult out = scene.run_turbid_stage_leaf_rrt(t);
        return TurbidFaceIrradiance{std::move(out.top), std::move(out.bottom)};
    };
    return run_turbid_energy_balance_stage(domain, request, source, scene_media(scene), instances, trace);
}

}  // namespace vorn::vulkan
