// The CPU module's joint thermo-physiology functions: the executor (gate,
// request, solve, armed fault, pre-commit validation, result dict,
// publication), the one-shot validation fault and the two diagnostics.
#include <pybind11/pybind11.h>

#include <utility>

#include "backends/cpu/backend_record.h"
#include "backends/cpu/backward_run.h"
#include "backends/cpu/joint_publication.h"
#include "backends/cpu/joint_thermo_physiology.h"
#include "backends/cpu/module_body.h"
#include "backends/cpu/scene/scene_manager.h"
#include "core/binding/built_scene.h"
#include "core/binding/joint_binding.h"
#include "core/binding/turbid_docs.h"
#include "core/binding/scene_change.h"
#include "core/processes/turbid_owner_transport.h"

namespace py = pybind11;

namespace vorn::embree {

namespace {

// Names the executor in the result dict. It is a label for callers and selects nothing in this
// file.
constexpr const char* kExecutor = "embree.cpp.joint_thermo_physiology";

// The Field-program gate: absent without compiler requirements, else the
// CPU artifact's coverage under entry "turbid" (a scene with an optical
// turbid medium) or "mesh".
FieldProgramSelection select_joint_field_program(const EmbreeSceneManager& scene, const std::string& identity) {
    // An unbuilt scene is told to build before it is told which Field models it needs.
    binding::require_built_scene_for(scene, kJointUnbuiltMessage);
    // The identity comes in as an argument and is passed through unchanged, so the caller decides
    // which artifact the selection speaks for.
    return mesh_field_program(scene.content(), kEmbreeBackend.word, kEmbreeBackend.field_program_coverage_count,
                              identity);
}

// Runs one joint solve from request to publication under a single lock. Publishing comes last, so
// an exception from the gate, the parsing, the checks, the validation or the packaging leaves
// before the commit. An unconverged solve still returns its dict but is not published.
py::dict execute_joint_thermo_physiology(EmbreeSceneManager& scene, const py::dict& request_dict) {
    // No reader sees the scene between the solve and the publication, and
    // none can pull it from under the traces.
    [[maybe_unused]] auto guard = binding::lock_scene_for_change(scene);
    const FieldProgramSelection selection = select_joint_field_program(scene, cpu_transport_source_identity());
    const JointThermoPhysiologyRequest request = binding::parse_joint_request(request_dict);
    // Both request checks come before the solve, so a request that does not fit the scene costs no
    // tracing.
    check_joint_turbid_transport(request, scene.turbid_residency().registry, scene.content());
    check_joint_terrain_primitives(request, scene.content());
    JointThermoPhysiologyExecution execution = solve_joint_thermo_physiology(scene, request);
    // A reference into execution, not a copy: a fault injected below changes the same result that
    // is then validated, packaged and committed.
    JointThermoPhysiologyResult& result = execution.result;

    JointResidency& joint = scene.joint_residency();
    // Read and cleared before the fault is used, so it acts once even if the validation throws. It
    // is spent by an unconverged solve too.
    const std::uint8_t armed = joint.armed_validation_fault;
    joint.armed_validation_fault = 0;
    // Zero means nothing is armed, so the stored number is one above the fault index: an armed
    // value of 3 injects fault 2.
    if (armed != 0) {
        inject_joint_validation_fault(request, result, execution.publication, execution.first_token,
                                      static_cast<std::uint8_t>(armed - 1));
    }
    const bool converged = result.iteration.converged;
    // Turbid tokens in the result mark that the solve staged values; the validation takes this one
    // answer for both of its last arguments.
    const bool staged_values = !result.turbid_tokens.empty();
    // Validation guards the commit, so it runs under the same condition. A throw here leaves the
    // function with nothing published.
    if (converged) {
        validate_joint_result_before_commit(request, result, execution.publication, scene.n_primitives(),
                                            scene.num_instances(), execution.staged_states,
                                            scene.turbid_residency().registry, staged_values, staged_values);
    }
    // Packaged before the commit for two reasons: a failure while building Python objects then
    // publishes nothing, and the commit is given the publication as an rvalue, after which it
    // should not be read.
    py::dict out =
        binding::package_joint_thermo_physiology_result(request, result, kEmbreeBackend.word, kExecutor, selection);
    if (converged) {
        commit_joint_thermal_publication(scene, result, std::move(execution.publication), execution.staged_states,
                                         execution.has_turbid_states());
    }
    return out;
}

// Reports on the resident result without solving. An empty temperature vector is what counts as
// having no values.
py::dict describe_joint_thermo_physiology_state(const EmbreeSceneManager& scene) {
    const JointThermoPhysiologyResult& resident = scene.joint_residency().resident;
    py::dict d;
    d["state_id"] = py::int_(resident.state_id);
    d["has_values"] = py::bool_(!resident.temperature.empty());
    return d;
}

// Gathers what the scene holds now into a publication struct, so the dict has the same layout as a
// publication packed by the shared helper.
py::dict joint_thermal_state(const EmbreeSceneManager& scene) {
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
    "A built EmbreeSceneManager holding the Turbid domains of its Turbid\n    elements, each domain's current state a radiation state.";
constexpr const char* kJointResultNote = "";

}  // namespace

void install_radiative_coupling_functions(py::module_& m) {
    m.def("_debug_joint_thermo_physiology_embree", &describe_joint_thermo_physiology_state,
          "{'state_id', 'has_values'} of the scene's last published joint result; for tests.", py::arg("scene"),
          py::pos_only());
    m.def("_debug_joint_thermal_publication_embree", &joint_thermal_state,
          "The scene's thermal state as new float32 arrays: primitive temperature (K) and emissivity, instance "
          "sunlit and shaded temperature (K), sunlit fraction and emissivity; for tests.",
          py::arg("scene"), py::pos_only());
    // The lambda returns a reference, so the hook can write the very field that the executor reads
    // and clears on its next solve.
    binding::def_joint_validation_fault_hook<EmbreeSceneManager>(
        m, "_fail_next_joint_result_validation_embree",
        [](EmbreeSceneManager& scene) -> std::uint8_t& { return scene.joint_residency().armed_validation_fault; });
    // Both arguments are positional only, so their names are not part of the call interface.
    m.def("_execute_joint_thermo_physiology_embree", &execute_joint_thermo_physiology,
          binding::joint_thermo_physiology_doc(kJointSceneNote, kJointResultNote).c_str(), py::arg("scene"),
          py::arg("request"), py::pos_only());
}

}  // namespace vorn::embree
