// The CPU module's share of transport.turbid_state: its store access, state
// commit, residency snapshot, aggregation body and weighted reduction for the
// shared state shells.
#include <pybind11/pybind11.h>

#include "backends/cpu/module_body.h"
#include "backends/cpu/scene/scene_manager.h"
#include "backends/cpu/turbid_residency.h"
#include "backends/cpu/turbid_states.h"
#include "core/binding/turbid_state_binding.h"
#include "core/turbid/aggregation.h"

namespace py = pybind11;

namespace vorn::embree {

namespace {

// Gives the shared state code the scene's registry, its state store and the two hooks. The commit
// hook receives the staged store from its caller and applies it to this residency, which must
// still exist then.
binding::TurbidStateScene state_scene(EmbreeSceneManager& scene) {
    TurbidResidency& residency = scene.turbid_residency();
    return {residency.registry, residency.states,
            [&residency](const std::string& stage) { check_injected_commit_failure(residency, stage); },
            [&residency](TurbidStateRegistry& staged) { commit_turbid_states(residency, staged); }};
}

// The requested samples of the state as a "samples" dict.
py::dict sample_diagnostics(const TurbidResidency& residency, const TurbidStateToken& token,
                            const std::vector<std::uint8_t>& fields, const py::object& requested_sample_ids) {
    // Filled by the call below along with the returned positions: the ids label the output, the
    // positions pick the samples out of the state.
    std::vector<std::uint64_t> ids;
    const std::vector<std::size_t> positions = binding::requested_turbid_sample_positions(
        find_turbid_state(residency.states, token, residency.registry), requested_sample_ids, ids);
    // Found again: converting the requested ids ran Python code.
    const TurbidState& state = find_turbid_state(residency.states, token, residency.registry);
    // The positions were worked out from the first lookup and are used on the second, so both must
    // find the same state. The token is what ties them together.
    const TurbidStateSampleValues values = extract_turbid_state_samples(state, positions, fields);
    return binding::turbid_state_samples_dict(ids, fields, values.p_sun, values.sunlit, values.shaded);
}

// Leaves the argument handling to the shared shell and supplies two bodies: one for the per-owner
// aggregates, one for the requested samples. Both read the scene's committed states, and the shell
// is given the scene's state counters to work with.
py::dict aggregate_turbid_state(EmbreeSceneManager& scene, const py::dict& token_dict, const py::sequence& field_names,
                                const std::string& diagnostics, const py::object& requested_sample_ids,
                                const binding::TurbidStateTexts& texts) {
    TurbidResidency& residency = scene.turbid_residency();
    return binding::aggregate_turbid_state_shell(
        token_dict, field_names, diagnostics, requested_sample_ids, texts, residency.state_counters,
        [&residency](const TurbidStateToken& token, const std::vector<std::uint8_t>& fields) {
            // Passes the committed store, whereas the stages pass their staged copy to this same
            // function.
            return aggregate_turbid_fields(residency.states, token, residency.registry, fields);
        },
        [&residency](const TurbidStateToken& token, const std::vector<std::uint8_t>& fields,
                     const py::object& requested) { return sample_diagnostics(residency, token, fields, requested); });
}

}  // namespace

void install_turbid_state_functions(py::module_& m) {
    binding::TurbidStateOperations<EmbreeSceneManager> ops{};
    ops.suffix = "_embree";
    ops.texts = {"embree", "embree.cpp.turbid_state", "embree.cpp.turbid_state_reduction",
                 "embree.cpp.turbid_state_validation", "embree.cpp.turbid_state_weighted_test"};
    ops.scene = &state_scene;
    ops.residency = [](const EmbreeSceneManager& scene) {
        // Takes the snapshot at the time of the call; later commits need a new call to be seen.
        return snapshot_turbid_state_residency(scene.turbid_residency());
    };
    ops.aggregate = &aggregate_turbid_state;
    // The scene is unused: the reduction depends only on the values and weights passed in.
    ops.reduce_weighted = [](EmbreeSceneManager&, const std::vector<float>& values, const std::vector<float>& weights) {
        return reduce_weighted_turbid_values(values, weights);
    };
    binding::def_turbid_state_functions(m, ops);
}

}  // namespace vorn::embree
