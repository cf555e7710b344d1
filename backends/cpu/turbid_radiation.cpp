/*
 * Computes a Turbid radiation state by tracing leaf samples through the built scene on the CPU.
 * The request is validated and its active media are expanded into per-medium tables, which the
 * leaf transfer reads through borrowed pointers. The shape of the result is checked before it is
 * assembled into state values.
 */
#include "backends/cpu/turbid_radiation.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "backends/cpu/leaf_rrt_run.h"
#include "backends/cpu/scene/scene_manager.h"
#include "core/capabilities/scene_band_count.h"

namespace vorn::embree {

namespace {

[[noreturn]] void fail(const char* message) { throw std::invalid_argument(message); }

constexpr std::uint64_t kMaxIndex = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

}  // namespace

TurbidStateValues run_turbid_radiation_cpu(const EmbreeSceneManager& scene, const TurbidDomain& domain,
                                           const TurbidRadiationRequest& r) {
    // Request and scene checks come before the expansion, so a refused run allocates no tables and
    // traces nothing.
    validate_turbid_radiation_request(r, domain.descriptor.view());
    scene.require_runnable();
    if (!scene.is_built() || scene.media().media.empty())
        throw std::runtime_error("Embree Turbid radiation requires a built optical scene. No fallback was performed.");
    // Each band reads the scene's materials of its own index: no more bands than the scene has.
    check_device_turbid_radiation(domain, r, scene_band_limit(scene.content()));
    const std::uint64_t s = domain.sample_pool.samples.size(), n = r.band_count();
    const std::int32_t media = static_cast<std::int32_t>(scene.media().media.size());
    // This object owns the sky and medium arrays that the transfer request points to, so it must
    // stay alive until the trace returns.
    const TurbidActiveMediaExpansion e = expand_turbid_active_media(domain, r, media);

    TurbidLeafRrtRequest t;
    attach_leaf_samples(e.samples, t);
    t.n_bands = static_cast<std::int32_t>(n);
    // Both budgets are positive; beyond the transfer's index they mean "as many as it takes".
    t.rays_per_sample = static_cast<std::int32_t>(std::min<std::uint64_t>(r.rays_per_sample, kMaxIndex));
    // The minimum is taken in 64 bits, before the cast: 5,000,000,000 becomes 2,147,483,647, where
    // a bare cast would wrap to 705,032,704.
    t.max_depth = static_cast<std::int32_t>(std::min<std::uint64_t>(r.max_depth, kMaxIndex));
    t.seed = r.seed;
    t.sun_irradiance = r.direct_irradiance.data();
    t.sky_diffuse_radiance = e.sky_radiance.data();
    t.medium_reflectance = e.medium_reflectance.data();
    t.medium_back_reflectance = e.medium_back_reflectance.data();
    t.medium_transmittance = e.medium_transmittance.data();
    t.medium_optics_given = e.medium_optics_given.data();
    t.n_media = media;
    std::copy(r.sun_direction, r.sun_direction + 3, t.sun_direction);
    const TurbidLeafRrtResult result = turbid_leaf_rrt_cpu(scene, t);

    // Each array needs one value per sample and band, so 4 samples in 2 bands make 8. This must
    // precede the view below, whose raw pointers carry no lengths of their own.
    if (result.top.size() != s * n || result.bottom.size() != s * n || result.direct_top.size() != s * n ||
        result.direct_bottom.size() != s * n)
        fail("native Turbid leaf-RRT result shape mismatch");
    // The view borrows from the result, so the state is assembled while the result is still in
    // scope. Its sample count is taken from the length of sunlit.
    TurbidLeafRrtResultView view;
    view.top = result.top.data();
    view.bottom = result.bottom.data();
    view.direct_top = result.direct_top.data();
    view.direct_bottom = result.direct_bottom.data();
    view.sunlit = result.sunlit.data();
    view.samples = result.sunlit.size();
    view.bands = n;
    return assemble_turbid_radiation_state(domain, r, view);
}

}  // namespace vorn::embree
