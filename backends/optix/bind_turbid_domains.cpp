// The CUDA module's share of transport.turbid_domain: its scene access,
// sampler (the kernel of the caller's turbid_sampling.ptx on the caller's
// context), commit and residency dict for the shared domain shells.
#include <pybind11/pybind11.h>

#include "backends/optix/module_body.h"
#include "backends/optix/runs/turbid_sampling.h"
#include "backends/optix/scene/scene_manager.h"
#include "core/binding/turbid_domain_binding.h"

namespace py = pybind11;

namespace vorn::optix {

namespace {

// Both closures hold the residency by reference, so the scene must outlive the returned value. The
// instance count is read at the time of this call and does not follow later changes to the scene.
binding::TurbidDomainScene domain_scene(SceneManager& scene) {
    TurbidResidency& residency = scene.turbid_residency();
    return {residency.registry,
            [&residency](const std::string& stage) { check_injected_commit_failure(residency, stage); },
            [&residency](TurbidDomainRegistry& staged, const std::vector<std::uint64_t>& ids) {
                commit_turbid_domains(residency, staged, ids);
            },
            scene.content().geometry.instances.size()};
}

// The path is captured by value because the caller's string may be gone when the sampler runs. The
// context is captured by reference and has to outlive the sampler.
binding::TurbidSamplerEntry domain_sampler(OptiXContext& context, const std::string& ptx_path) {
    return [&context, ptx_path](const TurbidDomainView& view) {
        return sample_turbid_candidates_optix(context, ptx_path, view);
    };
}

}  // namespace

void install_turbid_domain_functions(py::module_& m) {
    // The empty braces value-initialise the table before its entries are assigned one by one.
    binding::TurbidDomainOperations<SceneManager, OptiXContext> ops{};
    ops.suffix = "_optix";
    ops.texts = {"optix", "optix.cuda.turbid_domain", "optix.cuda.device"};
    ops.sampler = &domain_sampler;
    ops.scene = &domain_scene;
    // Stores the stage name in the same residency that the failure check in domain_scene reads.
    ops.arm_commit_failure = [](SceneManager& scene, const std::string& stage) {
        scene.turbid_residency().armed_failure = stage;
    };
    ops.residency_dict = [](const SceneManager& scene) {
        return binding::turbid_domain_residency_dict(turbid_domain_residency_summary(scene.turbid_residency()));
    };
    // The explicit return type matters: a deduced one would drop the reference and return a copy
    // of the registry.
    ops.registry = [](const SceneManager& scene) -> const TurbidDomainRegistry& {
        return scene.turbid_residency().registry;
    };
    ops.sampler_note =
        "Samples are drawn on `context` by the kernel of `artifact`, the path of turbid_sampling.ptx "
        "(in the module's program directory: vorn/programs beside the module when installed, else "
        "programs/ in the build tree).";
    binding::def_turbid_domain_functions(m, ops);
}

}  // namespace vorn::optix
