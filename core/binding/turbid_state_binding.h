// The Python surface of Turbid states, written once: token dicts in and
// out, the values dict, the field list of aggregations, the residency and
// aggregation dicts, and the staged build and token-validation shells. A
// module supplies its scene access, commit, residency summary, aggregation
// body and weighted reduction through TurbidStateOperations.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/binding/progress.h"
#include "core/binding/turbid_description.h"
#include "core/binding/turbid_docs.h"
#include "core/turbid/owner_group.h"
#include "core/turbid/state.h"
#include "core/turbid/state_build.h"
#include "core/turbid/state_residency.h"

namespace vorn::binding {

namespace py = pybind11;

// --- tokens ---------------------------------------------------------------------
// Reads and validates a token dict; other keys (those of a result dict) are
// ignored. Missing keys are a KeyError, unconvertible values the binding's
// cast error, both naming the key and `name`, the dict.
TurbidStateToken parse_turbid_state_token(const py::dict& token, const char* name = "Turbid state token");

// The token's dict form followed by "backend", "workflow", "executor" and
// "native"; a stage result's "state_token".
py::dict turbid_stage_token_dict(const TurbidStateToken& token, const char* backend, const char* workflow,
                                 const char* executor);
// The same with the workflow "turbid_state_residency".
py::dict build_turbid_state_token(const TurbidStateToken& token, const char* backend, const char* executor);

// --- values -----------------------------------------------------------------------
std::vector<float> read_sample_array(const py::handle& value, std::uint64_t n, const std::string& name);
TurbidStateBlock parse_turbid_state_block(const py::dict& side, std::uint64_t n, const std::string& side_name);
TurbidStateValues parse_turbid_state_values(const py::dict& values, std::uint64_t n);

// Field codes in the given order; a repeated name is refused.
std::vector<std::uint8_t> parse_turbid_aggregation_fields(const py::sequence& names);

// --- result dicts -----------------------------------------------------------------
py::dict turbid_state_residency_dict(const TurbidStateResidencySummary& summary);
// One dict per group: "instance_id", "model_id", "leaf_area", "support",
// "converged", then (aggregations only) "p_sun", then the field moments under
// "fields". The stage results' groups carry no "p_sun".
py::list turbid_owner_groups_list(const std::vector<TurbidOwnerGroup>& groups);
py::list turbid_owner_groups_dict(const std::vector<TurbidOwnerGroup>& groups);

// Positions in the state's sample order of the requested sample ids
// (ValueError "requested Turbid diagnostic sample ID is not resident" for
// an id the state does not hold), and the "samples" dict of their values.
// The state is read before any requested id is converted (which runs Python
// code): callers find it again afterwards.
std::vector<std::size_t> requested_turbid_sample_positions(const TurbidState& state, const py::object& requested,
                                                           std::vector<std::uint64_t>& ids);
py::dict turbid_state_samples_dict(const std::vector<std::uint64_t>& ids, const std::vector<std::uint8_t>& fields,
                                   const std::vector<float>& p_sun, const std::vector<std::vector<float>>& sunlit,
                                   const std::vector<std::vector<float>>& shaded);

// The checks of an aggregation's diagnostics argument.
void check_turbid_diagnostics(const std::string& diagnostics, const py::object& requested_sample_ids);

// An aggregation's result dict: the arguments checked and parsed, the groups
// from `reduce`, the "samples" dict from `samples` when asked for; the
// download counted in `counters` once everything has succeeded.
using TurbidGroupReduction =
    std::function<std::vector<TurbidOwnerGroup>(const TurbidStateToken&, const std::vector<std::uint8_t>& fields)>;
using TurbidSampleDiagnostics = std::function<py::dict(const TurbidStateToken&, const std::vector<std::uint8_t>& fields,
                                                       const py::object& requested_sample_ids)>;
struct TurbidStateTexts;
py::dict aggregate_turbid_state_shell(const py::dict& token, const py::sequence& fields, const std::string& diagnostics,
                                      const py::object& requested_sample_ids, const TurbidStateTexts& texts,
                                      TurbidStateCounters& counters, const TurbidGroupReduction& reduce,
                                      const TurbidSampleDiagnostics& samples);

struct TurbidStateTexts {
    const char* backend;               // "embree"
    const char* build_executor;        // "embree.cpp.turbid_state"
    const char* aggregation_executor;  // "embree.cpp.turbid_state_reduction"
    const char* validation_executor;   // "embree.cpp.turbid_state_validation"
    const char* weighted_executor;     // "embree.cpp.turbid_state_weighted_test"
};

// What a shell needs of one scene: its live registries (only read or
// copied), the one-shot armed-failure check and the state commit.
struct TurbidStateScene {
    const TurbidDomainRegistry& domains;
    const TurbidStateRegistry& states;
    std::function<void(const std::string& stage)> check_injected_failure;
    std::function<void(TurbidStateRegistry& staged)> commit;
};

py::dict build_turbid_state_shell(const TurbidStateScene& scene, const TurbidStateTexts& texts,
                                  std::uint64_t domain_id, const py::dict& values);
py::dict validate_turbid_state_token_shell(const TurbidStateScene& scene, const TurbidStateTexts& texts,
                                           const py::dict& token);

// mean, sunlit_mean, shaded_mean, second_moment, variance
using TurbidWeightedMoments = std::array<double, 5>;
py::dict turbid_weighted_reduction_dict(const TurbidWeightedMoments& moments, const TurbidStateTexts& texts);

template <class Scene>
struct TurbidStateOperations {
    const char* suffix;  // "_embree"
    TurbidStateTexts texts;
    TurbidStateScene (*scene)(Scene&);
    TurbidStateResidencySummary (*residency)(const Scene&);
    py::dict (*aggregate)(Scene&, const py::dict& token, const py::sequence& fields, const std::string& diagnostics,
                          const py::object& requested_sample_ids, const TurbidStateTexts& texts);
    // On the scene's device where the module has one.
    TurbidWeightedMoments (*reduce_weighted)(Scene&, const std::vector<float>& values,
                                             const std::vector<float>& weights);
};

// The five module functions of transport.turbid_state, in their fixed order,
// positional only.
template <class Scene>
void def_turbid_state_functions(py::module_& m, const TurbidStateOperations<Scene>& ops) {
    const std::string s = ops.suffix;
    m.def(("_build_turbid_state" + s).c_str(), [ops](Scene& scene, std::uint64_t domain_id, const py::dict& values) {
        refuse_change_during_progress(&scene);  // a commit frees what a run may still read
        return build_turbid_state_shell(ops.scene(scene), ops.texts, domain_id, values);
    }, "Build a Turbid state from values; for tests. values holds \"p_sun\", \"sunlit\" and \"shaded\" "
       "(each with the state fields and \"converged\"); other keys are ignored.",
        py::arg("scene"), py::arg("domain_id"), py::arg("values"), py::pos_only());
    m.def(("_aggregate_turbid_state" + s).c_str(),
          [ops](Scene& scene, const py::dict& token, const py::sequence& fields, const std::string& diagnostics,
                const py::object& requested_sample_ids) {
              return ops.aggregate(scene, token, fields, diagnostics, requested_sample_ids, ops.texts);
          }, kTurbidAggregationDoc, py::arg("scene"), py::arg("token"), py::arg("fields"),
              py::arg("diagnostics"), py::arg("requested_sample_ids"), py::pos_only());
    m.def(("_debug_turbid_state_residency" + s).c_str(),
          [ops](const Scene& scene) { return turbid_state_residency_dict(ops.residency(scene)); },
          "The Turbid state residency of the scene; for tests.", py::arg("scene"), py::pos_only());
    m.def(("_validate_turbid_state_token" + s).c_str(), [ops](Scene& scene, const py::dict& token) {
        return validate_turbid_state_token_shell(ops.scene(scene), ops.texts, token);
    }, "Validate a Turbid state token; for tests.", py::arg("scene"), py::arg("token"), py::pos_only());
    m.def(("_test_turbid_weighted_reduction" + s).c_str(),
          [ops](Scene& scene, const std::vector<float>& values, const std::vector<float>& weights) {
              return turbid_weighted_reduction_dict(ops.reduce_weighted(scene, values, weights), ops.texts);
          }, "A weighted reduction as the Turbid states make it; for tests.", py::arg("scene"), py::arg("values"),
              py::arg("weights"), py::pos_only());
}

}  // namespace vorn::binding
