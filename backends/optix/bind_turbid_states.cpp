// The CUDA module's share of transport.turbid_state: its store access, state
// commit with device copies, residency summary, device aggregation and
// weighted reduction for the shared state shells.
#include <pybind11/pybind11.h>

#include "backends/optix/kernels/turbid_state.h"
#include "backends/optix/module_body.h"
#include "backends/optix/scene/scene_manager.h"
#include "core/binding/resident_turbid_states.h"
#include "core/binding/turbid_state_binding.h"

namespace py = pybind11;

namespace vorn::optix {

namespace {

// Wraps the scene's own residency, the same object the aggregation and the summary below read, so
// the operations work on one store.
binding::TurbidStateScene state_scene(SceneManager& scene) {
    return binding::resident_turbid_state_scene(scene.turbid_residency());
}

// Leaves the control flow to the shared aggregation and supplies only the two device steps as
// callbacks: one reduces the requested fields over the resident state, the other downloads the
// samples at given positions.
py::dict aggregate_turbid_state(SceneManager& scene, const py::dict& token_dict, const py::sequence& field_names,
                                const std::string& diagnostics, const py::object& requested_sample_ids,
                                const binding::TurbidStateTexts& texts) {
    TurbidResidency& residency = scene.turbid_residency();
    // Both callbacks hold the residency by reference, so they are valid only while the scene
    // lives.
    return binding::aggregate_resident_turbid_state(
        residency, token_dict, field_names, diagnostics, requested_sample_ids, texts,
        [&residency](const TurbidStateToken& token, const std::vector<std::uint8_t>& fields) {
            return reduce_resident_turbid_state(residency, token, fields);
        },
        [&residency](const TurbidStateToken& token, const std::vector<std::size_t>& positions,
                     const std::vector<std::uint8_t>& fields) {
            return download_turbid_state_samples(residency, token, positions, fields);
        });
}

}  // namespace

// Fills one table of operations and registers it last, so a new operation has to be set before the
// final call.
void install_turbid_state_functions(py::module_& m) {
    binding::TurbidStateOperations<SceneManager> ops{};
    ops.suffix = "_optix";
    // Filled by position: the strings must keep the member order of the texts type, and the
    // compiler would accept two of them swapped.
    ops.texts = {"optix", "optix.cuda.turbid_state", "optix.cuda.turbid_state_reduction",
                 "optix.cuda.turbid_state_validation", "optix.cuda.turbid_state_weighted_test"};
    ops.scene = &state_scene;
    ops.residency = [](const SceneManager& scene) { return turbid_state_residency_summary(scene.turbid_residency()); };
    ops.aggregate = &aggregate_turbid_state;
    // The scene argument goes unused, as the reduction depends on the two host vectors alone.
    ops.reduce_weighted = [](SceneManager&, const std::vector<float>& values, const std::vector<float>& weights) {
        return reduce_weighted_turbid_state_device(values, weights);
    };
    binding::def_turbid_state_functions(m, ops);
}

}  // namespace vorn::optix
