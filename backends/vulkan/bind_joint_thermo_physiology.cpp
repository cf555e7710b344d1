// The Vulkan module's joint thermo-physiology functions: the two one-shot
// fault hooks, the two diagnostics and the executor (gate, request, solve,
// armed fault, pre-commit validation, result dict, residency, publication).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "backends/vulkan/artifact_digests.h"
#include "backends/vulkan/backend_record.h"
#include "backends/vulkan/joint_thermo_physiology.h"
#include "backends/vulkan/module_body.h"
#include "backends/vulkan/scene_manager.h"
#include "core/binding/built_scene.h"
#include "core/binding/joint_binding.h"
#include "core/binding/turbid_docs.h"
#include "core/binding/scene_change.h"
#include "core/processes/turbid_owner_transport.h"
#include "core/capabilities/sha256.h"

namespace py = pybind11;

namespace vorn::vulkan {

namespace {

// Handed to the shared result packager beside the backend word, so the packager itself needs no
// knowledge of which module called it.
constexpr const char* kExecutor = "vulkan.slang.joint_thermo_physiology";

// The Field-program gate: absent without compiler requirements, else the
// coverage of the solve's own program, joint_thermo_physiology.spv (its file
// digest, cached per path, as it is), under entry "turbid" (a scene with an
// optical turbid medium) or "mesh".
FieldProgramSelection select_joint_field_program(const VulkanSceneManager& scene) {
    return mesh_field_program(scene.content(), kVulkanBackend.word, kVulkanBackend.field_program_coverage_count,
                              artifact_digest_cache(scene.shader_path(kJointShader)));
}

// Foretells the counters as they should stand after the commit, because the dict is built before
// anything is published. With joint_generation at 4, a converged run reports 5 under all three
// generation keys and an unconverged one reports 4. The mesh and turbid numbers are taken from the
// joint counter, not from their own fields, so this holds only while a commit leaves the three
// equal.
py::dict residency_dict(const VulkanJointResidency& joint, const VulkanJointExecution& execution, bool converged) {
    const std::uint64_t generation = converged ? joint.joint_generation + 1 : joint.joint_generation;
    py::dict d;
    d["joint_generation"] = py::int_(generation);
    d["mesh_generation"] = py::int_(generation);
    d["turbid_generation"] = py::int_(generation);
    // Stored total plus this run's share, whether or not the run converged: 120 stored and 30 new
    // dispatches report 150. The element downloads below get no share from the run.
    d["iteration_dispatches"] = py::int_(joint.iteration_dispatches + execution.solve.iteration_dispatches);
    d["scalar_downloads"] = py::int_(joint.scalar_downloads + execution.solve.scalar_downloads);
    d["element_downloads"] = py::int_(joint.element_downloads);
    return d;
}

// The order carries the guarantees: whatever can refuse or throw comes before the commit, which is
// the last step with an effect on the published state. An exception from the gate, the solve, the
// validation or the packaging therefore leaves before this function publishes anything.
py::dict execute_joint_thermo_physiology(VulkanSceneManager& scene, const py::dict& request_dict) {
    // No change comes between the solve and the publication.
    [[maybe_unused]] auto guard = binding::lock_scene_for_change(scene);
    // An unbuilt scene is told to build before it is told which Field models it needs.
    binding::require_built_scene_for(scene, kJointUnbuiltMessage);
    const FieldProgramSelection selection = select_joint_field_program(scene);
    const JointThermoPhysiologyRequest request = binding::parse_joint_request(request_dict);
    // The results of both checks are not used, so a refusal can reach the caller only as an
    // exception, which skips the solve.
    check_joint_turbid_transport(request, scene.turbid_residency().registry, scene.content());
    check_joint_terrain_primitives(request, scene.content());
    VulkanJointExecution execution = solve_joint_thermo_physiology(scene, request);
    // A reference into execution, not a copy: an injected fault, the validation and the packaging
    // all see the same object. It must not be read once execution has been moved into the commit.
    JointThermoPhysiologyResult& result = execution.solve.result;

    VulkanJointResidency& joint = scene.joint_residency();
    // The armed byte is read and cleared before it is used, so the fault stays one-shot even when
    // the validation it provokes throws. A solve that throws earlier leaves it armed for the next
    // call.
    const std::uint8_t armed = joint.validation_fault;
    joint.validation_fault = 0;
    if (armed != 0) {
        // The byte holds the fault kind plus one, which frees 0 to mean unarmed: an armed 3
        // injects kind 2. The injection precedes the validation so that the validation meets the
        // altered result.
        inject_joint_validation_fault(request, result, execution.solve.publication, execution.solve.first_token,
                                      static_cast<std::uint8_t>(armed - 1));
    }
    const bool converged = result.iteration.converged;
    if (converged) {
        // Staged buffers count only when the solve has turbid states; for a mesh-only solve both
        // flags below are false whatever the pointers hold.
        const bool staged = execution.solve.has_turbid_states();
        validate_joint_result_before_commit(
            request, result, execution.solve.publication, static_cast<std::uint64_t>(scene.n_primitives()),
            static_cast<std::uint64_t>(scene.num_instances()), execution.solve.staged_states,
            scene.turbid_residency().registry, staged && execution.staged_values != nullptr,
            staged && execution.staged_convergence != nullptr);
    }
    // Packaging must precede the commit, since the commit takes execution, and result with it, by
    // move.
    py::dict out =
        binding::package_joint_thermo_physiology_result(request, result, kVulkanBackend.word, kExecutor, selection);
    out["residency"] = residency_dict(joint, execution, converged);
    // An unconverged run still returns its dict, but the scene keeps its earlier publication.
    if (converged) commit_joint_thermal_publication(scene, std::move(execution));
    return out;
}

// Reads each stored counter from its own field, unlike residency_dict, so a test can see whether
// the three generations really moved together.
py::dict describe_joint_thermo_physiology_state(const VulkanSceneManager& scene) {
    const VulkanJointResidency& joint = scene.joint_residency();
    py::dict d;
    d["joint_generation"] = py::int_(joint.joint_generation);
    d["mesh_generation"] = py::int_(joint.mesh_generation);
    d["turbid_generation"] = py::int_(joint.turbid_generation);
    d["iteration_dispatches"] = py::int_(joint.iteration_dispatches);
    d["scalar_downloads"] = py::int_(joint.scalar_downloads);
    d["element_downloads"] = py::int_(joint.element_downloads);
    d["state_id"] = py::int_(joint.resident.state_id);
    d["has_values"] = py::bool_(joint.values != nullptr);
    return d;
}

py::dict joint_thermal_state(const VulkanSceneManager& scene) {
    JointThermalPublication p;
    p.primitive_temperature = scene.primitive_temperatures();
    p.primitive_emissivity = scene.primitive_emissivities();
    p.instance_temperature_sunlit = scene.instance_temperature_sunlit();
    p.instance_temperature_shaded = scene.instance_temperature_shaded();
    p.instance_sunlit_fraction = scene.instance_sunlit_fraction();
    p.instance_emissivity = scene.instance_emissivity();
    return binding::joint_thermal_publication_dict(p);
}

// What this module's joint docstring adds to the shared one.
constexpr const char* kJointSceneNote =
    "A built VulkanSceneManager; the owners of one resident Turbid domain may\n    take part, its current state a radiation state.";
// Opens with a line break and an indent because it is appended to a shared docstring.
constexpr const char* kJointResultNote = "\n    \"residency\": the joint counters the scene holds after this call's\n    publication.";

}  // namespace

void install_radiative_coupling_functions(py::module_& m) {
    m.def(
        "_fail_next_joint_generation_vulkan",
        [](VulkanSceneManager& scene) {
            // Arming writes to the scene's residency, so it is first put to the same progress
            // guard as other changes.
            binding::refuse_change_during_progress(&scene);
            scene.joint_residency().fail_next_generation = true;
        },
        "Arms a one-shot failure of the next joint publication; for tests.", py::arg("scene"), py::pos_only());
    // The accessor returns a reference, so the shared hook writes the very byte the executor reads
    // and clears.
    binding::def_joint_validation_fault_hook<VulkanSceneManager>(
        m, "_fail_next_joint_result_validation_vulkan",
        [](VulkanSceneManager& scene) -> std::uint8_t& { return scene.joint_residency().validation_fault; });
    m.def("_debug_joint_thermo_physiology_vulkan", &describe_joint_thermo_physiology_state,
          "The scene's joint counters, the state_id of its last published joint result and whether its value rows "
          "are on the device; for tests.",
          py::arg("scene"), py::pos_only());
    m.def("_debug_joint_thermal_publication_vulkan", &joint_thermal_state,
          "The scene's thermal state as new float32 arrays: primitive temperature (K) and emissivity, instance "
          "sunlit and shaded temperature (K), sunlit fraction and emissivity; for tests.",
          py::arg("scene"), py::pos_only());
    // The joined docstring is a temporary that lives until this def call ends; that is enough,
    // because pybind11 copies the text while registering.
    m.def("_execute_joint_thermo_physiology_vulkan", &execute_joint_thermo_physiology,
          binding::joint_thermo_physiology_doc(kJointSceneNote, kJointResultNote).c_str(), py::arg("scene"),
          py::arg("request"), py::pos_only());
}

}  // namespace vorn::vulkan
