// The Vulkan module's share of transport.turbid_state: its store access,
// state commit into the resident tables, residency summary, aggregation on
// the pinned turbid_state shader and weighted reduction for the shared state
// shells.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "backends/vulkan/module_body.h"
#include "backends/vulkan/scene_manager.h"
#include "backends/vulkan/turbid_residency.h"
#include "backends/vulkan/turbid_state.h"
#include "core/binding/resident_turbid_states.h"
#include "core/binding/turbid_state_binding.h"

namespace py = pybind11;

namespace vorn::vulkan {

namespace {

// The shared helper builds the store access from the residency alone, so nothing else of the scene
// is needed here.
binding::TurbidStateScene state_scene(VulkanSceneManager& scene) {
    return binding::resident_turbid_state_scene(scene.turbid_residency());
}

// Supplies the two device steps of an aggregation and leaves the handling of the Python arguments
// to the shared shell. The closures capture local references, and both refer to objects owned by
// the scene.
py::dict aggregate_turbid_state(VulkanSceneManager& scene, const py::dict& token_dict, const py::sequence& field_names,
                                const std::string& diagnostics, const py::object& requested_sample_ids,
                                const binding::TurbidStateTexts& texts) {
    VulkanTurbidResidency& residency = scene.turbid_residency();
    return binding::aggregate_resident_turbid_state(
        residency, token_dict, field_names, diagnostics, requested_sample_ids, texts,
        [&scene](const TurbidStateToken& token, const std::vector<std::uint8_t>& fields) {
            // The reduction takes the whole scene, unlike the sample download below, which gets by
            // with the residency tables.
            return reduce_resident_turbid_state(scene, token, fields);
        },
        [&residency](const TurbidStateToken& token, const std::vector<std::size_t>& positions,
                     const std::vector<std::uint8_t>& fields) {
            // Reads back single samples by position, so a request for a few samples does not have
            // to go through the reduction.
            return download_turbid_state_samples(residency, token, positions, fields);
        });
}

}  // namespace

void install_turbid_state_functions(py::module_& m) {
    // Value initialisation leaves any hook not assigned below empty rather than indeterminate.
    binding::TurbidStateOperations<VulkanSceneManager> ops{};
    ops.suffix = "_vulkan";
    ops.texts = {"vulkan", "vulkan.slang.turbid_state", "vulkan.slang.turbid_state_reduction",
                 "vulkan.slang.turbid_state_validation", "vulkan.slang.turbid_state_weighted_test"};
    ops.scene = &state_scene;
    ops.residency = [](const VulkanSceneManager& scene) {
        return turbid_state_residency_summary(scene.turbid_residency());
    };
    ops.aggregate = &aggregate_turbid_state;
    // Works on values and weights given by the caller and takes no state token, so it does not
    // depend on a committed state.
    ops.reduce_weighted = [](VulkanSceneManager& scene, const std::vector<float>& values,
                             const std::vector<float>& weights) {
        return reduce_weighted_turbid_values(scene, values, weights);
    };
    binding::def_turbid_state_functions(m, ops);
}

}  // namespace vorn::vulkan
