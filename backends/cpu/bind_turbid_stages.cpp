// The CPU module's Turbid stages for the shared stage shells: the
// Field-program gate, and per stage the hook that computes the new state,
// builds it into a staged copy of the scene's state store, aggregates it per
// owner and hands back the commit.
#include <pybind11/pybind11.h>

#include <memory>
#include <utility>

#include "backends/cpu/backend_record.h"
#include "backends/cpu/backward_run.h"
#include "backends/cpu/module_body.h"
#include "backends/cpu/scene/scene_manager.h"
#include "backends/cpu/turbid_energy_balance.h"
#include "backends/cpu/turbid_radiation.h"
#include "backends/cpu/turbid_static_physiology.h"
#include "core/binding/turbid_stage_binding.h"
#include "core/turbid/aggregation.h"

namespace py = pybind11;

namespace vorn::embree {

namespace {

using binding::TurbidStageTransaction;

// Picks the program from the scene's present content and this backend's identity, including the
// identity of the CPU transport source.
FieldProgramSelection stage_field_program(EmbreeSceneManager& scene) {
    return turbid_field_program(scene.content(), kEmbreeBackend.word, kEmbreeBackend.field_program_coverage_count,
                                cpu_transport_source_identity());
}

// The new state staged in a copy of the scene's store, and its commit, which
// also counts the stage's download of aggregates.
TurbidStageTransaction stage_state(TurbidResidency& residency, const TurbidDomain& domain, TurbidStateValues&& values,
                                   std::shared_ptr<TurbidStateRegistry>& staged) {
    // Building into a copy leaves the scene's states as they were if the build, or a later step of
    // the stage, throws. The caller receives the pointer too, because the new token can be
    // resolved only in this copy until the commit.
    staged = std::make_shared<TurbidStateRegistry>(copy_turbid_state_registry(residency.states));
    TurbidStageTransaction t;
    t.token = build_turbid_state(*staged, domain, std::move(values));
    // The shared pointer is captured by value, so the staged store lives as long as the commit
    // does. The residency is captured by reference and must outlive it.
    t.commit = [&residency, staged] {
        commit_turbid_states(residency, *staged);
        // Counted after the commit, so a commit that throws adds nothing.
        residency.state_counters.aggregate_download_count += 1;
    };
    return t;
}

// Returns the source state by value, so the stage works on its own copy while it runs and builds
// the new one.
TurbidState source_state(const TurbidResidency& residency, const TurbidStateToken& token, const TurbidDomain& domain) {
    return binding::turbid_stage_source_state(residency.states, residency.registry, token, domain);
}

// Needs no source state, unlike the two stages below. It stores its sums in radiation_groups,
// while the others fill groups.
TurbidStageTransaction radiation(EmbreeSceneManager& scene, const TurbidDomain& domain,
                                 const TurbidRadiationRequest& request) {
    TurbidResidency& residency = scene.turbid_residency();
    std::shared_ptr<TurbidStateRegistry> staged;
    TurbidStageTransaction t =
        stage_state(residency, domain, run_turbid_radiation_cpu(scene, domain, request), staged);
    // Reads the staged store, not the residency's, because the token just built is not in the
    // scene's store yet.
    t.radiation_groups = aggregate_turbid_radiation(*staged, t.token, residency.registry);
    return t;
}

// Solves from an existing state named by the request and stages the outcome as a new one. The
// source itself is not changed.
TurbidStageTransaction energy_balance(EmbreeSceneManager& scene, const TurbidDomain& domain,
                                      const TurbidEnergyBalanceRequest& request) {
    TurbidResidency& residency = scene.turbid_residency();
    // Resolved before the solver starts, so an unusable token costs no solver time.
    const TurbidState source = source_state(residency, request.source_token, domain);
    TurbidEnergyBalanceOutcome outcome = run_turbid_energy_balance_cpu(scene, domain, request, source);
    std::shared_ptr<TurbidStateRegistry> staged;
    // Only the values are moved out; converged and iterations are read from the outcome afterwards
    // and are still intact.
    TurbidStageTransaction t = stage_state(residency, domain, std::move(outcome.values), staged);
    // A run that did not converge is still staged and returned with its commit. The flag leaves
    // the decision to the caller.
    t.converged = outcome.converged;
    t.iterations = outcome.iterations;
    // These are the per-owner results the stage reports. The list limits what is aggregated, not
    // what is stored in the state.
    t.groups = aggregate_turbid_fields(*staged, t.token, residency.registry,
                                       {static_cast<std::uint8_t>(TurbidStateField::temperature),
                                        static_cast<std::uint8_t>(TurbidStateField::absorbed_lw_top),
                                        static_cast<std::uint8_t>(TurbidStateField::sensible_heat),
                                        static_cast<std::uint8_t>(TurbidStateField::latent_heat),
                                        static_cast<std::uint8_t>(TurbidStateField::emitted_longwave)});
    return t;
}

// Takes the state named by radiation_token as its input and stages the physiology result as a
// separate state with its own token.
TurbidStageTransaction static_physiology(EmbreeSceneManager& scene, const TurbidDomain& domain,
                                         const StaticPhysiologyRequest& request) {
    TurbidResidency& residency = scene.turbid_residency();
    const TurbidState radiation = source_state(residency, request.radiation_token, domain);
    std::shared_ptr<TurbidStateRegistry> staged;
    TurbidStageTransaction t = stage_state(
        residency, domain, run_turbid_static_physiology_cpu(scene, domain, request, radiation), staged);
    // Checked on the staged state before anything is reported. If it throws, the transaction is
    // never returned, so its commit cannot be called.
    check_static_physiology_identity(*staged, t.token, residency.registry);
    // Read from the staged store, where the new id exists. The at() call throws on a missing id
    // instead of adding an empty entry.
    t.formulations = staged->states.at(t.token.state_id).owner_formulations;
    // Aggregated before the commit, so a failure here still leaves the scene's store untouched.
    t.groups = aggregate_turbid_fields(*staged, t.token, residency.registry,
                                       {static_cast<std::uint8_t>(TurbidStateField::an),
                                        static_cast<std::uint8_t>(TurbidStateField::gs),
                                        static_cast<std::uint8_t>(TurbidStateField::ci),
                                        static_cast<std::uint8_t>(TurbidStateField::phi_f)});
    return t;
}

// One table serves the three install functions below. It is a function-local static, built once at
// the first call, so the returned reference stays valid for as long as the bound functions may use
// it.
const binding::TurbidStageOperations<EmbreeSceneManager>& operations() {
    static const binding::TurbidStageOperations<EmbreeSceneManager> ops = [] {
        binding::TurbidStageOperations<EmbreeSceneManager> o{};
        o.backend = &kEmbreeBackend;
        o.executors = {"embree.cpp.turbid_radiation", "embree.cpp.turbid_energy_balance",
                       "embree.cpp.turbid_static_physiology"};
        o.field_program = &stage_field_program;
        // The explicit reference type gives the caller the scene's live registry; without it the
        // lambda would return a copy.
        o.domains = [](EmbreeSceneManager& scene) -> const TurbidDomainRegistry& {
            return scene.turbid_residency().registry;
        };
        o.check_injected_failure = [](EmbreeSceneManager& scene, const std::string& stage) {
            check_injected_commit_failure(scene.turbid_residency(), stage);
        };
        o.radiation = &radiation;
        o.energy_balance = &energy_balance;
        o.static_physiology = &static_physiology;
        return o;
    }();
    return ops;
}

}  // namespace

void install_turbid_radiation_function(py::module_& m) { binding::def_turbid_radiation_function(m, operations()); }
void install_turbid_energy_balance_function(py::module_& m) {
    binding::def_turbid_energy_balance_function(m, operations());
}
void install_turbid_static_physiology_function(py::module_& m) {
    binding::def_turbid_static_physiology_function(m, operations());
}

}  // namespace vorn::embree
