// The Vulkan module's Turbid stages for the shared stage shells, bound as
// (scene, domain_id, request): the Field-program gate, and per stage the
// hook that computes the new state over the resident domain, stages it with
// its device copies and hands back the commit. The staging goes with the
// commit closure, so a stage that fails after its hook (the result
// packaging, an armed failure, the commit) frees the new buffers.
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backends/vulkan/artifact_digests.h"
#include "backends/vulkan/backend_record.h"
#include "backends/vulkan/module_body.h"
#include "backends/vulkan/scene_manager.h"
#include "backends/vulkan/turbid_stages.h"
#include "core/binding/turbid_stage_binding.h"
#include "core/capabilities/sha256.h"

namespace py = pybind11;

namespace vorn::vulkan {

namespace {

using binding::TurbidStageTransaction;

// The source identity a stage presents to the Field-program gate: the hash
// of the concatenated digests of the device programs it runs, in order (each
// digest cached per path for the process).
FieldProgramSelection stage_field_program(VulkanSceneManager& scene, std::initializer_list<const char*> files) {
    std::string digests;
    for (const char* file : files) digests += artifact_digest_cache(scene.shader_path(file));
    return turbid_field_program(scene.content(), kVulkanBackend.word, kVulkanBackend.field_program_coverage_count,
                                sha256_hex_of_string(digests));
}

// The programs each stage runs: the radiation stage unpacks, traces and
// assembles; the static-physiology stage solves in one shader; the
// energy-balance stage traces and steps its leaves.
FieldProgramSelection radiation_field_program(VulkanSceneManager& scene) {
    return stage_field_program(scene, {"turbid_leaf_rrt.spv", "turbid_radiation_assemble.spv"});
}
FieldProgramSelection physiology_field_program(VulkanSceneManager& scene) {
    return stage_field_program(scene, {"turbid_physiology_assemble.spv"});
}
FieldProgramSelection energy_balance_field_program(VulkanSceneManager& scene) {
    return stage_field_program(scene, {"turbid_leaf_rrt.spv", "turbid_energy_balance_assemble.spv"});
}

// The device stage's transaction goes with the commit closure, so a stage
// that fails after its hook frees the new buffers.
TurbidStageTransaction radiation(VulkanSceneManager& scene, const TurbidDomain& domain,
                                 const TurbidRadiationRequest& request) {
    auto device = std::make_shared<DeviceStageTransaction>(run_turbid_radiation_device(scene, domain, request));
    TurbidStageTransaction t;
    t.token = device->token;
    t.radiation_groups = device->radiation_groups;
    t.commit = [&scene, device] { commit_device_stage(scene.turbid_residency(), *device); };
    return t;
}

TurbidStageTransaction energy_balance(VulkanSceneManager& scene, const TurbidDomain& domain,
                                      const TurbidEnergyBalanceRequest& request) {
    auto device = std::make_shared<DeviceStageTransaction>(run_turbid_energy_balance_device(scene, domain, request));
    TurbidStageTransaction t;
    t.token = device->token;
    t.groups = device->groups;
    t.converged = device->converged;
    t.iterations = device->iterations;
    t.commit = [&scene, device] { commit_device_stage(scene.turbid_residency(), *device); };
    return t;
}

TurbidStageTransaction static_physiology(VulkanSceneManager& scene, const TurbidDomain& domain,
                                         const StaticPhysiologyRequest& request) {
    auto device =
        std::make_shared<DeviceStageTransaction>(run_turbid_static_physiology_device(scene, domain, request));
    VulkanTurbidResidency& residency = scene.turbid_residency();
    check_static_physiology_identity(device->staged, device->token, residency.registry);
    TurbidStageTransaction t;
    t.token = device->token;
    t.groups = device->groups;
    t.formulations = device->formulations;
    t.commit = [&residency, device] { commit_device_stage(residency, *device); };
    return t;
}

using Operations = binding::TurbidStageOperations<VulkanSceneManager>;

Operations make_operations(FieldProgramSelection (*field_program)(VulkanSceneManager&)) {
    Operations o{};
    o.backend = &kVulkanBackend;
    o.executors = {"vulkan.slang.turbid_radiation", "vulkan.slang.turbid_energy_balance",
                   "vulkan.slang.turbid_static_physiology"};
    o.field_program = field_program;
    o.domains = [](VulkanSceneManager& scene) -> const TurbidDomainRegistry& {
        return scene.turbid_residency().registry;
    };
    o.check_injected_failure = [](VulkanSceneManager& scene, const std::string& stage) {
        check_injected_commit_failure(scene.turbid_residency(), stage);
    };
    o.radiation = &radiation;
    o.energy_balance = &energy_balance;
    o.static_physiology = &static_physiology;
    return o;
}

// Each stage presents the identity of its own device programs.
const Operations& radiation_operations() {
    static const Operations ops = make_operations(&radiation_field_program);
    return ops;
}
const Operations& physiology_operations() {
    static const Operations ops = make_operations(&physiology_field_program);
    return ops;
}
const Operations& energy_balance_operations() {
    static const Operations ops = make_operations(&energy_balance_field_program);
    return ops;
}

}  // namespace

void install_turbid_radiation_function(py::module_& m) {
    binding::def_turbid_radiation_function(m, radiation_operations());
}
void install_turbid_energy_balance_function(py::module_& m) {
    binding::def_turbid_energy_balance_function(m, energy_balance_operations());
}
void install_turbid_static_physiology_function(py::module_& m) {
    binding::def_turbid_static_physiology_function(m, physiology_operations());
}

}  // namespace vorn::vulkan
