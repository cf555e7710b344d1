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
// device work: a built optical scene whose device instance tables cover
// every instance (the leaf transfer and the stages index them by the
// owners' instance ids), and the domain's device buffers.
ResidentDomainView require_resident_stage(const SceneManager& scene, const TurbidDomain& domain, const char* unbuilt,
                                          const char* no_instance_tables) {
    if (!scene.is_built() || scene.content().media.media.empty()) throw std::runtime_error(unbuilt);
    if (scene.instance_table_count() != scene.num_instances()) throw std::runtime_error(no_instance_tables);
    return resident_turbid_domain_buffers(scene.turbid_residency(), domain.domain_id);
}

// An owner naming a scene instance the device tables do not hold would
// index past them; -1 names none.
void check_owner_instances(const SceneManager& scene, const std::vector<std::int32_t>& instance_ids,
                           const char* no_instance_tables) {
    for (const std::int32_t id : instance_ids) {
        if (id < -1 || id >= scene.instance_table_count()) throw std::runtime_error(no_instance_tables);
    }
}

std::uint64_t device_address(const void* p) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)); }

constexpr const char* kRadiationTables =
    "OptiX Turbid radiation requires resident instance lookup tables prepared by the process scene build. No "
    "fallback was performed.";
constexpr const char* kPhysiologyTables =
    "OptiX Turbid static physiology requires resident instance lookup tables prepared by the process scene build. "
    "No fallback was performed.";
constexpr const char* kEnergyBalanceTables =
    "OptiX Turbid energy balance requires resident instance lookup tables prepared by the process scene build. No "
    "fallback was performed.";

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
    const ResidentDomainView domain_view = require_resident_stage(
        scene, domain, "OptiX Turbid radiation requires a built optical scene. No fallback was performed.",
        kRadiationTables);
    check_device_turbid_radiation(domain, r, scene_band_limit(scene.content()));
    const std::uint64_t n = r.band_count();
    // The owner lists only: the device expands them over the resident samples.
    const TurbidActiveMediaExpansion e = expand_turbid_active_media(domain, r, scene_media(scene), false);
    check_owner_instances(scene, e.owners.owner_instance_ids, kRadiationTables);

    TurbidLeafRrtRequest t = init_turbid_leaf_rrt_request();
    attach_resident_leaf_samples(device_address(domain_view.samples), device_address(domain_view.owner_offsets),
                                 domain_view.sample_count, e.owners, t);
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
                           "OptiX Turbid static physiology requires a built optical scene. No fallback was performed.",
                           kPhysiologyTables);
    return solve_turbid_static_physiology_samples(domain, request, radiation);
}

TurbidEnergyBalanceOutcome run_resident_turbid_energy_balance(Simulator& simulator, SceneManager& scene,
                                                              const TurbidDomain& domain,
                                                              const TurbidEnergyBalanceRequest& request,
                                                              const TurbidState& source) {
    validate_turbid_energy_balance_request(request, domain.descriptor.view());
    const ResidentDomainView view = require_resident_stage(
        scene, domain, "OptiX Turbid energy balance requires a built optical scene. No fallback was performed.",
        kEnergyBalanceTables);
    check_device_index(domain.sample_pool.samples.size(), "Turbid energy-balance sample");
    check_device_index(request.owners.size(), "Turbid energy-balance owner");
    std::vector<std::int32_t> owner_instances;
    for (const TurbidEnergyBalanceOwnerParameters& o : request.owners) owner_instances.push_back(o.transport_instance_id);
    check_owner_instances(scene, owner_instances, kEnergyBalanceTables);
    const std::int32_t instances = clamp_device_index(static_cast<std::uint64_t>(std::max<std::int64_t>(scene.num_instances(), 0)));
    const auto run = simulator.begin_run();
    // One longwave pass: the device leaf transfer in thermal mode over one band.
    // Each sample traced in its owner's medium alone, from the resident samples.
    const TurbidLongwaveTrace trace = [&simulator, &scene, view](const TurbidLongwavePass& pass) {
        TurbidOwnerActiveMedia owners;
        owners.owner_medium_ids = pass.owner_medium_ids;
        owners.owner_instance_ids = pass.owner_instance_ids;
        owners.owner_active_medium_ids = pass.owner_medium_ids;
        owners.owner_active_instance_ids = pass.owner_instance_ids;
        for (std::size_t j = 0; j <= pass.owner_medium_ids.size(); ++j)
            owners.owner_active_offsets.push_back(static_cast<std::int32_t>(j));
        owners.expanded_total = static_cast<std::uint64_t>(view.sample_count);
        TurbidLeafRrtRequest t = init_turbid_leaf_rrt_request();
        attach_resident_leaf_samples(device_address(view.samples), device_address(view.owner_offsets),
                                     view.sample_count, owners, t);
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
