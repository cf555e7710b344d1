// The CPU module's share of transport.turbid_domain: its scene access,
// sampler, commit and residency dict for the shared domain shells.
#include <pybind11/pybind11.h>

#include "backends/cpu/module_body.h"
#include "backends/cpu/scene/scene_manager.h"
#include "backends/cpu/turbid_residency.h"
#include "backends/cpu/turbid_sampling.h"
#include "core/binding/turbid_domain_binding.h"

namespace py = pybind11;

namespace vorn::embree {

namespace {

// Bundles what the shared domain code needs from one scene. The two hooks hold the residency by
// reference, so the scene must outlive the returned value. The instance count is read now and does
// not follow later changes to the geometry.
binding::TurbidDomainScene domain_scene(EmbreeSceneManager& scene) {
    TurbidResidency& residency = scene.turbid_residency();
    return {residency.registry,
            [&residency](const std::string& stage) { check_injected_commit_failure(residency, stage); },
            [&residency](TurbidDomainRegistry& staged, const std::vector<std::uint64_t>& ids) {
                commit_turbid_domains(residency, staged, ids);
            },
            scene.content().geometry.instances.size()};
}

py::dict residency_dict(const EmbreeSceneManager& scene) {
    return binding::turbid_domain_residency_dict(snapshot_turbid_domain_residency(scene.turbid_residency()));
}

}  // namespace

void install_turbid_domain_functions(py::module_& m) {
    binding::TurbidDomainOperations<EmbreeSceneManager> ops{};
    ops.suffix = "_embree";
    ops.texts = {"embree", "embree.cpp.turbid_domain", "embree.cpp.host"};
    // The scene is ignored: the same sampler serves each scene of this module.
    ops.sampler = [](EmbreeSceneManager&) -> binding::TurbidSamplerEntry { return &sample_turbid_domain_cpu; };
    ops.scene = &domain_scene;
    // Stores the stage name in the same residency that domain_scene's failure hook passes to
    // check_injected_commit_failure.
    ops.arm_commit_failure = [](EmbreeSceneManager& scene, const std::string& stage) {
        scene.turbid_residency().armed_failure = stage;
    };
    ops.residency_dict = &residency_dict;
    // The return type is spelled out because a plain lambda would return the registry by value,
    // and the caller would get a copy instead of the scene's own.
    ops.registry = [](const EmbreeSceneManager& scene) -> const TurbidDomainRegistry& {
        return scene.turbid_residency().registry;
    };
    binding::def_turbid_domain_functions(m, ops);
}

}  // namespace vorn::embree
