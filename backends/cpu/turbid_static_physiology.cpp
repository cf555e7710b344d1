/*
 * Checks the request and the scene, then runs the shared static-physiology solve, which is not
 * given the scene.
 */
#include "backends/cpu/turbid_static_physiology.h"

#include <stdexcept>

#include "backends/cpu/scene/scene_manager.h"

namespace vorn::embree {

TurbidStateValues run_turbid_static_physiology_cpu(const EmbreeSceneManager& scene, const TurbidDomain& domain,
                                                   const StaticPhysiologyRequest& request,
                                                   const TurbidState& radiation) {
    // Comes first, so a bad request is reported before any problem with the scene.
    validate_static_physiology_request(request, domain.descriptor.view());
    scene.require_runnable();
    // A built scene without optical media is refused as well.
    if (!scene.is_built() || scene.media().media.empty())
        throw std::runtime_error(
            "Embree StaticPhysiology requires a built optical scene. No fallback was performed.");
    return solve_turbid_static_physiology_samples(domain, request, radiation);
}

}  // namespace vorn::embree
