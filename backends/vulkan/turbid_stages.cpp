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

// The transfer's seed is 32 bits: both halves of the request's fold into it
// (a seed below 2^32 is the CPU stage's own, so both trace the same streams).
std::uint32_t transfer_seed(std::uint64_t seed) { return static_cast<std::uint32_t>(seed ^ (seed >> 32)); }

std::vector<float> download_floats(const Buffer& buffer, std::uint64_t n) {
    std::vector<float> v(static_cast<std::size_t>(n));
    buffer.download(v.data(), 4 * n, 0);
    return v;
}

}  // namespace

TurbidStateValues run_turbid_radiation_vulkan(VulkanSceneManager& scene, const TurbidDomain& domain,
                                              const TurbidRadiationRequest& r) {
    validate_turbid_radiation_request(r, domain.descriptor.view());
    require_resident_stage(scene, domain,
                           "Vulkan Turbid radiation requires a built optical scene. No fallback was performed.");
    check_device_turbid_radiation(domain, r, scene_band_limit(scene.content()));
    const std::uint64_t s = domain.sample_pool.samples.size(), n = r.band_count();
    const TurbidActiveMediaExpansion e = expand_turbid_active_media(domain, r, scene_media(scene), false);
    const auto resident = find_resident_turbid_domain(
        scene.turbid_residency(), domain.domain_id,
        "Resident Vulkan TurbidDomain has no device buffers. No fallback was performed.");

    // The transfer over the domain's resident samples, its outputs left in
    // the scene's radiation set.
    TurbidLeafRrtResidentRequest t;
    t.n = static_cast<std::uint32_t>(s);  // within the device index: checked above
    t.m = static_cast<std::uint32_t>(domain.sample_pool.owners.size());
    t.sun = r.direct_irradiance;
    t.sky = e.sky_radiance;
    t.n_bands = static_cast<std::int32_t>(n);
    // Both budgets are positive; beyond the transfer's index they mean "as many as it takes".
    t.rays_per_sample = clamp_device_index(r.rays_per_sample);
    t.max_depth = clamp_device_index(r.max_depth);
    std::copy(r.sun_direction, r.sun_direction + 3, t.sun_direction);
    t.seed = transfer_seed(r.seed);
    // A domain without samples has nothing to trace (the transfer refuses n = 0).
    std::vector<float> top(1), bottom(1), direct_top(1), direct_bottom(1), sunlit(1);
    if (s > 0) {
        TurbidLeafRrtResidentOutputs out;
        scene.run_turbid_leaf_rrt(out, scene.turbid_radiation_buffers(), *resident.second->samples,
                                  *resident.second->owner_offsets, e, t);
        top = download_floats(*out.top, s * n);
        bottom = download_floats(*out.bottom, s * n);
        direct_top = download_floats(*out.direct_top, s * n);
        direct_bottom = download_floats(*out.direct_bottom, s * n);
        sunlit = download_floats(*out.sunlit_probability, s);
    }
    TurbidLeafRrtResultView view;
    view.top = top.data();
    view.bottom = bottom.data();
    view.direct_top = direct_top.data();
    view.direct_bottom = direct_bottom.data();
    view.sunlit = sunlit.data();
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
