// The CUDA module's Turbid stages for the shared stage shells, bound as
// (simulator, scene, domain_id, request): the Field-program gate, and per
// stage the hook that computes the new state over the resident domain,
// stages it with its device copies and hands back the commit. The staging
// goes with the commit closure, so a stage that fails after its hook (the
// result packaging, an armed failure, the commit) frees the new buffers.
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backends/optix/backend_record.h"
#include "backends/optix/module_body.h"
#include "backends/optix/programs/simulator.h"
#include "backends/optix/scene/scene_manager.h"
#include "backends/optix/stages/turbid_stages.h"
#include "core/binding/resident_turbid_stages.h"
#include "core/binding/turbid_stage_binding.h"
#include "core/capabilities/sha256.h"

namespace py = pybind11;

namespace vorn::optix {

namespace {

using binding::TurbidStageTransaction;

// The source identity the three stages present to the Field-program gate.
const std::string& turbid_stage_source_identity() {
    static const std::string identity =
        sha256_hex_of_string("vorn cuda turbid stages: radiation, static physiology and energy balance v1");
    return identity;
}

FieldProgramSelection stage_field_program(Simulator&, SceneManager& scene) {
    return turbid_field_program(scene.content(), kOptixBackend.word, kOptixBackend.field_program_coverage_count,
                                turbid_stage_source_identity());
}

// The device state waits in its transaction, which goes with the commit
// closure: a stage that fails after its hook frees the new buffers.
TurbidStageTransaction radiation(Simulator& simulator, SceneManager& scene, const TurbidDomain& domain,
                                 const TurbidRadiationRequest& request) {
    DeviceRadiationStage stage = run_turbid_radiation_device(simulator, scene, domain, request);
    TurbidStageTransaction t;
    t.token = stage.transaction->token();
    t.radiation_groups = std::move(stage.groups);
    t.commit = [x = std::move(stage.transaction)] { x->publish(); };
    return t;
}


TurbidStageTransaction owner_stage(DeviceOwnerStage&& stage) {
    TurbidStageTransaction t;
    t.token = stage.transaction->token();
    t.groups = std::move(stage.groups);
    t.formulations = std::move(stage.formulations);
    t.converged = stage.converged;
    t.iterations = stage.iterations;
    t.commit = [x = std::move(stage.transaction)] { x->publish(); };
    return t;
}

TurbidStageTransaction energy_balance(Simulator& simulator, SceneManager& scene, const TurbidDomain& domain,
                                      const TurbidEnergyBalanceRequest& request) {
    return owner_stage(run_resident_turbid_energy_balance(simulator, scene, domain, request));
}

TurbidStageTransaction static_physiology(Simulator&, SceneManager& scene, const TurbidDomain& domain,
                                         const StaticPhysiologyRequest& request) {
    return owner_stage(run_turbid_static_physiology_device(scene, domain, request));
}

using Operations = binding::TurbidStageOperations<SceneManager, Simulator>;

const Operations& operations() {
    static const Operations ops = [] {
        Operations o{};
        o.backend = &kOptixBackend;
        o.executors = {"optix.cuda.turbid_radiation", "optix.cuda.turbid_energy_balance",
                       "optix.cuda.turbid_static_physiology"};
        o.field_program = &stage_field_program;
        o.domains = [](SceneManager& scene) -> const TurbidDomainRegistry& {
            return scene.turbid_residency().registry;
        };
        o.check_injected_failure = [](SceneManager& scene, const std::string& stage) {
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

}  // namespace vorn::optix
