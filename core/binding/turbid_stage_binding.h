// The Python surface of the Turbid stages (radiation, energy balance, static
// physiology), written once: the request dicts, the token and group dicts,
// and the shells that run a backend's stage between parsing and the commit of
// the new state. A module supplies its Field-program gate, its registries,
// the one-shot armed-failure check and one hook per stage through
// TurbidStageOperations; each hook stages the new state and returns it with
// its commit, which the shell calls last, once the result dict is complete.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/backend_traits.h"
#include "core/binding/built_scene.h"
#include "core/binding/run_context.h"
#include "core/binding/scene_change.h"
#include "core/binding/surface_parameter_warning.h"
#include "core/binding/turbid_docs.h"
#include "core/binding/turbid_state_binding.h"
#include "core/capabilities/scene/scene_content.h"
#include "core/processes/field_program.h"
#include "core/processes/static_physiology_request.h"
#include "core/processes/turbid_energy_balance_request.h"
#include "core/processes/turbid_radiation_request.h"

namespace vorn::binding {

namespace py = pybind11;

// --- requests -----------------------------------------------------------------------
// Each reads its keys in a fixed order (a missing key is Python's KeyError,
// an unconvertible value the binding's cast error, a malformed array
// ValueError) and ends with the request's validation against the domain.
TurbidRadiationRequest parse_turbid_radiation_request(const py::dict& request, const TurbidDomain& domain);
TurbidEnergyBalanceRequest parse_turbid_energy_balance_request(const py::dict& request, const TurbidDomain& domain);
StaticPhysiologyRequest parse_static_physiology_request(const py::dict& request, const TurbidDomain& domain);

// --- result dicts -------------------------------------------------------------------
// (The token and owner-group dicts are turbid_state_binding.h's.)
py::list turbid_radiation_groups_list(const std::vector<TurbidRadiationGroup>& groups);

// --- shells -------------------------------------------------------------------------

// What a backend's stage hook delivers, having changed nothing resident.
struct TurbidStageTransaction {
    TurbidStateToken token;                              // of the staged state
    std::vector<TurbidOwnerGroup> groups;                // energy balance, static physiology
    std::vector<TurbidRadiationGroup> radiation_groups;  // radiation
    std::vector<std::uint8_t> formulations;              // static physiology: the staged state's
    bool converged = true;                               // energy balance: the iteration met its test
    std::uint32_t iterations = 0;                        // energy balance
    // Makes the staged state the domain's current one, all or nothing.
    std::function<void()> commit;
};

// A copy of the resident state `token` names, checked against its domain;
// it must be a state of `domain`, the one the stage runs on (else the
// stale-state error).
TurbidState turbid_stage_source_state(const TurbidStateRegistry& states, const TurbidDomainRegistry& domains,
                                      const TurbidStateToken& token, const TurbidDomain& domain);

struct TurbidStageExecutors {
    const char* radiation;          // "embree.cpp.turbid_radiation"
    const char* energy_balance;     // "embree.cpp.turbid_energy_balance"
    const char* static_physiology;  // "embree.cpp.turbid_static_physiology"
};

// With a run context (run_context.h) the gate and the stage hooks take it
// first and the functions are bound as (context, scene, domain_id, request).
template <class Scene, class Context = NoRunContext>
struct TurbidStageOperations {
    const BackendTraits* backend;
    TurbidStageExecutors executors;
    // The Turbid Field-program gate with the stages' formulation source identity.
    RunEntry<Context, FieldProgramSelection, Scene&> field_program;
    const TurbidDomainRegistry& (*domains)(Scene&);
    // Throws once when `stage` is the armed commit-failure label.
    void (*check_injected_failure)(Scene&, const std::string& stage);
    RunEntry<Context, TurbidStageTransaction, Scene&, const TurbidDomain&, const TurbidRadiationRequest&> radiation;
    RunEntry<Context, TurbidStageTransaction, Scene&, const TurbidDomain&, const TurbidEnergyBalanceRequest&>
        energy_balance;
    RunEntry<Context, TurbidStageTransaction, Scene&, const TurbidDomain&, const StaticPhysiologyRequest&>
        static_physiology;
};

// One call of a stage, with the scene reached through these.
struct TurbidStageCall {
    const char* backend;
    const char* executor;
    const char* backend_suffix;  // names the module's calls in messages, e.g. "_embree"
    StaticPhysiologyConvergence static_physiology_convergence;
    std::function<FieldProgramSelection()> field_program;
    const TurbidDomainRegistry& domains;
    std::function<void(const std::string&)> check_injected_failure;
    // The instances and media the owners' transport ids must name.
    const scene::SceneContent& content;
};

py::dict run_turbid_radiation_shell(
    const TurbidStageCall& call, std::uint64_t domain_id, const py::dict& request,
    const std::function<TurbidStageTransaction(const TurbidDomain&, const TurbidRadiationRequest&)>& hook);
py::dict run_turbid_energy_balance_shell(
    const TurbidStageCall& call, std::uint64_t domain_id, const py::dict& request,
    const std::function<TurbidStageTransaction(const TurbidDomain&, const TurbidEnergyBalanceRequest&)>& hook);
py::dict run_turbid_static_physiology_shell(
    const TurbidStageCall& call, std::uint64_t domain_id, const py::dict& request,
    const std::function<TurbidStageTransaction(const TurbidDomain&, const StaticPhysiologyRequest&)>& hook);

namespace detail {
template <class Scene, class Context>
TurbidStageCall stage_call(const TurbidStageOperations<Scene, Context>& ops, Context& context, Scene& scene,
                           const char* executor) {
    return {ops.backend->word, executor, ops.backend->backend_suffix, ops.backend->static_physiology_convergence,
            [&ops, &context, &scene] {
                require_built_scene(scene, ops.backend->message_word);
                return call_run_entry(ops.field_program, context, scene);
            },
            ops.domains(scene),
            [&ops, &scene](const std::string& stage) { ops.check_injected_failure(scene, stage); },
            scene.content()};
}
}  // namespace detail

// Each stage function of the module, positional only ([context,] scene,
// domain id, request dict), for the stages whose hook the module has. A
// stage commits a new state, which frees what a run may still read: refused
// from a progress callback of a run on the scene.
template <class Scene, class Context>
void def_turbid_radiation_function(py::module_& m, const TurbidStageOperations<Scene, Context>& ops) {
    def_run_function<Context, Scene, std::uint64_t, const py::dict&>(
        m, std::string("_execute_turbid_radiation_field") + ops.backend->backend_suffix,
        [ops](Context& context, Scene& scene, std::uint64_t domain_id, const py::dict& request) {
            warn_surface_parameters(
                scene.content(),
                (std::string("_execute_turbid_radiation_field") + ops.backend->backend_suffix).c_str());
            refuse_change_during_progress(&scene);
            [[maybe_unused]] const auto hold = lock_scene_for_reading(scene);
            return run_turbid_radiation_shell(
                detail::stage_call(ops, context, scene, ops.executors.radiation), domain_id, request,
                [&](const TurbidDomain& d, const TurbidRadiationRequest& r) {
                    return call_run_entry(ops.radiation, context, scene, d, r);
                });
        },
        kTurbidRadiationDoc, py::arg("scene"), py::arg("domain_id"), py::arg("request"), py::pos_only());
}

template <class Scene, class Context>
void def_turbid_energy_balance_function(py::module_& m, const TurbidStageOperations<Scene, Context>& ops) {
    def_run_function<Context, Scene, std::uint64_t, const py::dict&>(
        m, std::string("_execute_turbid_energy_balance") + ops.backend->backend_suffix,
        [ops](Context& context, Scene& scene, std::uint64_t domain_id, const py::dict& request) {
            refuse_change_during_progress(&scene);
            [[maybe_unused]] const auto hold = lock_scene_for_reading(scene);
            return run_turbid_energy_balance_shell(
                detail::stage_call(ops, context, scene, ops.executors.energy_balance), domain_id, request,
                [&](const TurbidDomain& d, const TurbidEnergyBalanceRequest& r) {
                    return call_run_entry(ops.energy_balance, context, scene, d, r);
                });
        },
        kTurbidEnergyBalanceDoc, py::arg("scene"), py::arg("domain_id"), py::arg("request"), py::pos_only());
}

template <class Scene, class Context>
void def_turbid_static_physiology_function(py::module_& m, const TurbidStageOperations<Scene, Context>& ops) {
    def_run_function<Context, Scene, std::uint64_t, const py::dict&>(
        m, std::string("_execute_turbid_static_physiology") + ops.backend->backend_suffix,
        [ops](Context& context, Scene& scene, std::uint64_t domain_id, const py::dict& request) {
            refuse_change_during_progress(&scene);
            [[maybe_unused]] const auto hold = lock_scene_for_reading(scene);
            return run_turbid_static_physiology_shell(
                detail::stage_call(ops, context, scene, ops.executors.static_physiology), domain_id, request,
                [&](const TurbidDomain& d, const StaticPhysiologyRequest& r) {
                    return call_run_entry(ops.static_physiology, context, scene, d, r);
                });
        },
        kTurbidStaticPhysiologyDoc, py::arg("scene"), py::arg("domain_id"), py::arg("request"), py::pos_only());
}

}  // namespace vorn::binding
