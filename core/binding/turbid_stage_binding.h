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
#include "core/binding/scene_change.h"
#include "core/binding/turbid_state_binding.h"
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

struct TurbidStageExecutors {
    const char* radiation;          // "embree.cpp.turbid_radiation"
    const char* energy_balance;     // "embree.cpp.turbid_energy_balance"
    const char* static_physiology;  // "embree.cpp.turbid_static_physiology"
};

template <class Scene>
struct TurbidStageOperations {
    const BackendTraits* backend;
    TurbidStageExecutors executors;
    // The Turbid Field-program gate with the stages' formulation source identity.
    FieldProgramSelection (*field_program)(Scene&);
    const TurbidDomainRegistry& (*domains)(Scene&);
    // Throws once when `stage` is the armed commit-failure label.
    void (*check_injected_failure)(Scene&, const std::string& stage);
    TurbidStageTransaction (*radiation)(Scene&, const TurbidDomain&, const TurbidRadiationRequest&);
    TurbidStageTransaction (*energy_balance)(Scene&, const TurbidDomain&, const TurbidEnergyBalanceRequest&);
    TurbidStageTransaction (*static_physiology)(Scene&, const TurbidDomain&, const StaticPhysiologyRequest&);
};

// One call of a stage, with the scene reached through these.
struct TurbidStageCall {
    const char* backend;
    const char* executor;
    std::function<FieldProgramSelection()> field_program;
    const TurbidDomainRegistry& domains;
    std::function<void(const std::string&)> check_injected_failure;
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

extern const char* const kTurbidRadiationDoc;
extern const char* const kTurbidEnergyBalanceDoc;
extern const char* const kTurbidStaticPhysiologyDoc;

namespace detail {
template <class Scene>
TurbidStageCall stage_call(const TurbidStageOperations<Scene>& ops, Scene& scene, const char* executor) {
    return {ops.backend->word, executor, [&ops, &scene] { return ops.field_program(scene); }, ops.domains(scene),
            [&ops, &scene](const std::string& stage) { ops.check_injected_failure(scene, stage); }};
}
}  // namespace detail

// Each stage function of the module, positional only (scene, domain id,
// request dict), for the stages whose hook the module has.
template <class Scene>
void def_turbid_radiation_function(py::module_& m, const TurbidStageOperations<Scene>& ops) {
    m.def((std::string("_execute_turbid_radiation_field") + ops.backend->backend_suffix).c_str(),
          [ops](Scene& scene, std::uint64_t domain_id, const py::dict& request) {
              [[maybe_unused]] const auto hold = lock_scene_for_reading(scene);
              return run_turbid_radiation_shell(detail::stage_call(ops, scene, ops.executors.radiation), domain_id,
                                                request, [&](const TurbidDomain& d, const TurbidRadiationRequest& r) {
                                                    return ops.radiation(scene, d, r);
                                                });
          },
          kTurbidRadiationDoc, py::arg("scene"), py::arg("domain_id"), py::arg("request"), py::pos_only());
}

template <class Scene>
void def_turbid_energy_balance_function(py::module_& m, const TurbidStageOperations<Scene>& ops) {
    m.def((std::string("_execute_turbid_energy_balance") + ops.backend->backend_suffix).c_str(),
          [ops](Scene& scene, std::uint64_t domain_id, const py::dict& request) {
              [[maybe_unused]] const auto hold = lock_scene_for_reading(scene);
              return run_turbid_energy_balance_shell(
                  detail::stage_call(ops, scene, ops.executors.energy_balance), domain_id, request,
                  [&](const TurbidDomain& d, const TurbidEnergyBalanceRequest& r) {
                      return ops.energy_balance(scene, d, r);
                  });
          },
          kTurbidEnergyBalanceDoc, py::arg("scene"), py::arg("domain_id"), py::arg("request"), py::pos_only());
}

template <class Scene>
void def_turbid_static_physiology_function(py::module_& m, const TurbidStageOperations<Scene>& ops) {
    m.def((std::string("_execute_turbid_static_physiology") + ops.backend->backend_suffix).c_str(),
          [ops](Scene& scene, std::uint64_t domain_id, const py::dict& request) {
              [[maybe_unused]] const auto hold = lock_scene_for_reading(scene);
              return run_turbid_static_physiology_shell(
                  detail::stage_call(ops, scene, ops.executors.static_physiology), domain_id, request,
                  [&](const TurbidDomain& d, const StaticPhysiologyRequest& r) {
                      return ops.static_physiology(scene, d, r);
                  });
          },
          kTurbidStaticPhysiologyDoc, py::arg("scene"), py::arg("domain_id"), py::arg("request"), py::pos_only());
}

}  // namespace vorn::binding
