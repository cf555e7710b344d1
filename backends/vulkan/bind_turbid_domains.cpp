// The Vulkan module's share of transport.turbid_domain: its scene access,
// sampler (the caller's turbid_sampling.spv on the caller's context), commit
// and residency dict for the shared domain shells.
#include <pybind11/pybind11.h>

#include "backends/vulkan/context.h"
#include "backends/vulkan/module_body.h"
#include "backends/vulkan/scene_manager.h"
#include "backends/vulkan/turbid_residency.h"
#include "backends/vulkan/turbid_sampling.h"
#include "core/binding/turbid_domain_binding.h"

namespace py = pybind11;

namespace vorn::vulkan {

namespace {

// Connects the shared Turbid domain functions to this backend by filling a table of hooks and
// handing it over once. domain_scene exposes a scene's registry, its commit steps and its instance
// count; domain_sampler wraps the shader run. The hooks hold references into the scene and the
// context, so both must outlive the objects returned here.
binding::TurbidDomainScene domain_scene(VulkanSceneManager& scene) {
    VulkanTurbidResidency& residency = scene.turbid_residency();
    return {residency.registry,
            [&residency](const std::string& stage) { check_injected_commit_failure(residency, stage); },
            [&residency](TurbidDomainRegistry& staged, const std::vector<std::uint64_t>& ids) {
                commit_turbid_domains(residency, staged, ids);
            },
            scene.content().geometry.instances.size()};
}

binding::TurbidSamplerEntry domain_sampler(VulkanContext& context, const std::string& shader_path) {
    // shader_path is captured by value because the returned function outlives this call and
    // possibly the caller's string; context is captured by reference and must stay alive.
    return [&context, shader_path](const TurbidDomainView& view) {
        return sample_turbid_candidates_vulkan(context, shader_path, view);
    };
}

}  // namespace

void install_turbid_domain_functions(py::module_& m) {
    binding::TurbidDomainOperations<VulkanSceneManager, VulkanContext> ops{};
    ops.suffix = "_vulkan";
    ops.texts = {"vulkan", "vulkan.slang.turbid_domain", "vulkan.buffer.device_resident"};
    ops.sampler = &domain_sampler;
    ops.scene = &domain_scene;
    ops.arm_commit_failure = [](VulkanSceneManager& scene, const std::string& stage) {
        // Arming only stores the stage name. It takes effect later, when the check hook from
        // domain_scene reads the same residency object.
        scene.turbid_residency().armed_failure = stage;
    };
    ops.residency_dict = [](const VulkanSceneManager& scene) {
        return binding::turbid_domain_residency_dict(turbid_domain_residency_summary(scene.turbid_residency()));
    };
    // The explicit return type matters: without it the lambda would return a copy of the registry,
    // not a reference to the scene's own.
    ops.registry = [](const VulkanSceneManager& scene) -> const TurbidDomainRegistry& {
        return scene.turbid_residency().registry;
    };
    ops.sampler_note =
        "Samples are drawn on `context` by `artifact`, the path of the SPIR-V shader turbid_sampling.spv "
        "(beside the trace shader: vorn/shaders when installed, else shaders/ in the build tree).";
    binding::def_turbid_domain_functions(m, ops);
}

}  // namespace vorn::vulkan
