// The CPU module's share of transport.turbid_state: its store access, state
// commit, residency snapshot, aggregation body and weighted reduction for the
// shared state shells.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <unordered_map>

#include "backends/cpu/module_body.h"
#include "backends/cpu/scene/scene_manager.h"
#include "backends/cpu/turbid_residency.h"
#include "backends/cpu/turbid_states.h"
#include "core/binding/turbid_state_binding.h"
#include "core/turbid/aggregation.h"

namespace py = pybind11;

namespace vorn::embree {

namespace {

binding::TurbidStateScene state_scene(EmbreeSceneManager& scene) {
    TurbidResidency& residency = scene.turbid_residency();
    return {residency.registry, residency.states,
            [&residency](const std::string& stage) { check_injected_commit_failure(residency, stage); },
            [&residency](TurbidStateRegistry& staged) { commit_turbid_states(residency, staged); }};
}

template <class T>
py::array_t<T> to_array(const std::vector<T>& values) {
    py::array_t<T> array(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), array.mutable_data());
    return array;
}

// The requested samples of the state as a "samples" dict.
py::dict sample_diagnostics(const TurbidResidency& residency, const TurbidStateToken& token,
                            const std::vector<std::uint8_t>& fields, const py::object& requested_sample_ids) {
    std::unordered_map<std::uint64_t, std::size_t> positions_by_id;
    {
        const TurbidState& state = find_turbid_state(residency.states, token, residency.registry);
        positions_by_id.reserve(state.sample_ids.size());
        for (std::size_t i = 0; i < state.sample_ids.size(); ++i) positions_by_id.emplace(state.sample_ids[i], i);
    }
    const py::sequence requested(requested_sample_ids);
    const std::size_t n = py::len(requested);
    std::vector<std::uint64_t> ids;
    std::vector<std::size_t> positions;
    ids.reserve(n);
    positions.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t id = py::object(requested[i]).cast<std::uint64_t>();
        const auto found = positions_by_id.find(id);
        if (found == positions_by_id.end()) throw py::value_error("requested Turbid diagnostic sample ID is not resident");
        ids.push_back(id);
        positions.push_back(found->second);
    }
    const TurbidState& state = find_turbid_state(residency.states, token, residency.registry);
    const TurbidStateSampleValues values = extract_turbid_state_samples(state, positions, fields);
    py::dict samples;
    samples["sample_id"] = to_array(ids);
    samples["p_sun"] = to_array(values.p_sun);
    for (std::size_t f = 0; f < fields.size(); ++f) {
        py::dict sides;
        sides["sunlit"] = to_array(values.sunlit[f]);
        sides["shaded"] = to_array(values.shaded[f]);
        samples[py::str(turbid_state_field_name(fields[f]))] = sides;
    }
    return samples;
}

py::dict aggregate_turbid_state(EmbreeSceneManager& scene, const py::dict& token_dict, const py::sequence& field_names,
                                const std::string& diagnostics, const py::object& requested_sample_ids,
                                const binding::TurbidStateTexts& texts) {
    binding::check_turbid_diagnostics(diagnostics, requested_sample_ids);
    const TurbidStateToken token = binding::parse_turbid_state_token(token_dict);
    const std::vector<std::uint8_t> fields = binding::parse_turbid_aggregation_fields(field_names);
    TurbidResidency& residency = scene.turbid_residency();
    const std::vector<TurbidOwnerGroup> groups = aggregate_turbid_fields(residency.states, token, residency.registry,
                                                                         fields);
    py::dict result;
    result["state_token"] = token_dict;
    result["groups"] = binding::turbid_owner_groups_list(groups);
    result["diagnostics"] = py::str(diagnostics);
    result["backend"] = py::str(texts.backend);
    result["workflow"] = py::str("turbid_state_aggregation");
    result["executor"] = py::str(texts.aggregation_executor);
    result["native"] = py::bool_(true);
    const bool samples = diagnostics == "samples";
    if (samples) result["samples"] = sample_diagnostics(residency, token, fields, requested_sample_ids);
    // Counted only once everything has succeeded.
    if (samples) {
        residency.state_counters.sample_download_count += 1;
    } else {
        residency.state_counters.aggregate_download_count += 1;
    }
    return result;
}

}  // namespace

void install_turbid_state_functions(py::module_& m) {
    binding::TurbidStateOperations<EmbreeSceneManager> ops{};
    ops.suffix = "_embree";
    ops.texts = {"embree", "embree.cpp.turbid_state", "embree.cpp.turbid_state_reduction",
                 "embree.cpp.turbid_state_validation", "embree.cpp.turbid_state_weighted_test"};
    ops.scene = &state_scene;
    ops.residency = [](const EmbreeSceneManager& scene) {
        return snapshot_turbid_state_residency(scene.turbid_residency());
    };
    ops.aggregate = &aggregate_turbid_state;
    ops.reduce_weighted = &reduce_weighted_turbid_values;
    binding::def_turbid_state_functions(m, ops);
}

}  // namespace vorn::embree
