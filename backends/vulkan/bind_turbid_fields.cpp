// The Vulkan module's share of transport.turbid_field: its store access, the
// field commit with device copies, the residency summary, the device
// lookup and the diagnostic that reads the sources back from the device.
#include <pybind11/pybind11.h>

#include "backends/vulkan/module_body.h"
#include "backends/vulkan/scene_manager.h"
#include "backends/vulkan/turbid_field_device.h"
#include "backends/vulkan/turbid_field_residency.h"
#include "core/binding/turbid_field_binding.h"

namespace py = pybind11;

namespace vorn::vulkan {

namespace {

// The two closures capture the scene and its residency by reference, so the returned value must
// not be used after the scene is gone.
binding::TurbidFieldScene field_scene(VulkanSceneManager& scene) {
    VulkanTurbidResidency& residency = scene.turbid_residency();
    return {residency.registry, residency.states, residency.fields,
            [&residency](const std::string& stage) { check_injected_commit_failure(residency, stage); },
            [&scene, &residency](TurbidFieldRegistry& staged) {
                // The instance count and both shader paths are read from the scene when the commit
                // runs, not when field_scene is called, so the commit sees the scene as it is at
                // that moment.
                commit_turbid_field(residency, staged, scene.num_instances(),
                                    {scene.shader_path("turbid_field_assemble.spv"),
                                     scene.shader_path("turbid_observation_source.spv")});
            },
            // The commit plans and builds every octree on the device.
            "vulkan.slang.pending"};
}

// Starts from the resident record found by the token and overwrites its source arrays with what
// the device holds, so a caller sees the values the shaders use. It works on a local TurbidField
// and leaves the const residency as it is.
TurbidField describe_turbid_field(const VulkanSceneManager& scene, const TurbidFieldToken& token) {
    const VulkanTurbidResidency& residency = scene.turbid_residency();
    TurbidField field = find_resident_turbid_field(residency, token);
    field.integrated_source = download_resident_turbid_field_integrated_source(residency, token);
    // Kind 0 skips the second download, and the two spectral arrays then stay as the resident
    // record had them. Any other kind fetches front and back together and moves them in, which
    // avoids copying the arrays.
    if (field.source_kind != 0) {
        TurbidFieldSources sources = download_resident_turbid_field_sources(residency, token);
        field.spectral_source_front = std::move(sources.front);
        field.spectral_source_back = std::move(sources.back);
    }
    return field;
}

}  // namespace

void install_turbid_field_functions(py::module_& m) {
    binding::TurbidFieldOperations<VulkanSceneManager> ops{};
    ops.suffix = "_vulkan";
    ops.texts = {"vulkan", "vulkan.slang."};
    ops.scene = &field_scene;
    ops.residency = [](const VulkanSceneManager& scene) {
        return resident_turbid_field_summary(scene.turbid_residency());
    };
    // The selector arrives as a pointer and is passed on unchecked, as are the position and
    // normal, each of which must point to three floats.
    ops.lookup = [](VulkanSceneManager& scene, const TurbidFieldToken& token, const float position[3],
                    const float normal[3], TurbidFieldChannel channel, const TurbidFieldSelector* selector) {
        return lookup_resident_turbid_field(scene, token, position, normal, channel, selector);
    };
    ops.describe = &describe_turbid_field;
    binding::def_turbid_field_functions(m, ops);
}

}  // namespace vorn::vulkan
