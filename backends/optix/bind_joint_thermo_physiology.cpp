// The CUDA module's joint thermo-physiology functions: the three one-shot
// fault hooks, the four diagnostics and the executor (gate, request, solve,
// armed corruption, pre-commit validation, result dict with its "residency"
// counts, commit).
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "backends/optix/backend_record.h"
#include "backends/optix/module_body.h"
#include "backends/optix/platform/device_runtime.h"
#include "backends/optix/processes/joint_thermo_physiology.h"
#include "backends/optix/programs/simulator.h"
#include "backends/optix/runs/element_run_support.h"
#include "backends/optix/scene/scene_manager.h"
#include "core/binding/built_scene.h"
#include "core/binding/joint_binding.h"
#include "core/binding/run_context.h"
#include "core/binding/scene_change.h"
#include "core/binding/turbid_docs.h"
#include "core/capabilities/sha256.h"
#include "core/processes/turbid_owner_transport.h"

namespace py = pybind11;

namespace vorn::optix {

namespace {

constexpr const char* kExecutor = "optix.cuda.joint_thermo_physiology";

// The artifact source identity the joint solve presents to the Field-program gate.
const std::string& joint_source_identity() {
    // Hashed once on the first call and kept for the life of the process, so the returned
    // reference stays valid. Editing the text changes the identity presented to the gate.
    static const std::string identity =
        sha256_hex_of_string("vorn cuda joint thermo-physiology: coupled leaf temperatures and longwave v1");
    return identity;
}

// Must run before the commit: it adds this run's work to the stored totals and predicts the
// generation, storing nothing itself. From joint_generation 4 a converged run reports 5 and an
// unconverged one 4. All three generation keys come from the joint number, not from the separate
// mesh and Turbid counters.
py::dict residency_dict(const JointSceneState& s, const CudaJointExecution& x, bool converged) {
    const std::uint64_t generation = s.joint_generation + (converged ? 1 : 0);
    py::dict d;
    d["joint_generation"] = py::int_(generation);
    d["mesh_generation"] = py::int_(generation);
    d["turbid_generation"] = py::int_(generation);
    d["transport_traces"] = py::int_(s.transport_traces + x.solve.transport_traces);
    d["iteration_dispatches"] = py::int_(s.iteration_dispatches + x.solve.iteration_dispatches);
    d["scalar_downloads"] = py::int_(s.scalar_downloads + x.solve.scalar_downloads);
    d["element_downloads"] = py::int_(s.element_downloads + x.element_downloads);
    return d;
}

// Runs gate, parse, checks, solve, validation and packaging before the commit, so an exception in
// any of them comes before the new thermal state is published. A run that does not converge still
// returns its result dict, but is neither validated nor committed.
py::dict execute_joint_thermo_physiology(Simulator& simulator, SceneManager& scene, const py::dict& request_dict) {
    // The commit frees thermal arrays a run may still read: refused from its progress callback.
    [[maybe_unused]] auto guard = binding::lock_scene_for_change(scene);
    // An unbuilt scene is told to build before it is told which Field models it needs.
    binding::require_built_scene_for(scene, kJointUnbuiltMessage);
    // The gate precedes parsing, so a Field model it refuses is reported before a malformed
    // request.
    const FieldProgramSelection selection = mesh_field_program(
        scene.content(), kOptixBackend.word, kOptixBackend.field_program_coverage_count, joint_source_identity());
    const JointThermoPhysiologyRequest request = binding::parse_joint_request(request_dict);
    // The request is checked against the resident domains and the scene content before any solving
    // starts.
    check_joint_turbid_transport(request, scene.turbid_residency().registry, scene.content());
    check_joint_terrain_primitives(request, scene.content());
    // The lambda limits the life of `run`: the run ends when the lambda returns, before validation
    // and commit begin.
    CudaJointExecution execution = [&] {
        const auto run = simulator.begin_run();
        return solve_joint_thermo_physiology(simulator, scene, request);
    }();
    JointThermoPhysiologyResult& result = execution.solve.result;

    JointSceneState& joint = scene.joint_state();
    const std::uint8_t armed = joint.armed_validation_fault;
    // Cleared before use, so the fault fires once even if validation then throws. A solve that
    // throws never gets here and leaves the fault armed for the next call.
    joint.armed_validation_fault = 0;
    if (armed != 0) {
        // The armed byte is the fault code plus one, because 0 means disarmed: an armed value of 3
        // injects fault 2.
        inject_joint_validation_fault(request, result, execution.solve.publication, execution.solve.first_token,
                                      static_cast<std::uint8_t>(armed - 1));
    }
    const bool converged = result.iteration.converged;
    // The result carries Turbid tokens only if the run staged Turbid values; the flag serves for
    // both closing arguments of the validation.
    const bool staged_values = !result.turbid_tokens.empty();
    if (converged) {
        // Placed after the injection so that a corrupted result meets the same checks as a real
        // one, and before packaging so that a rejected result never reaches Python.
        validate_joint_result_before_commit(request, result, execution.solve.publication, scene.n_primitives(),
                                            static_cast<std::uint64_t>(scene.num_instances()),
                                            execution.solve.staged_states, scene.turbid_residency().registry,
                                            staged_values, staged_values);
    }
    // Packaged before the commit, so a Python error while the dict is built leaves the published
    // state as it was.
    py::dict out =
        binding::package_joint_thermo_physiology_result(request, result, kOptixBackend.word, kExecutor, selection);
    out["residency"] = residency_dict(joint, execution, converged);
    // The last step that can fail; only the return of the finished dict follows.
    if (converged) commit_joint_thermal_publication(scene, execution);
    return out;
}

// Reports the stored state as it stands. Unlike residency_dict, it reads the three generations
// from their own counters, so a test can see whether they agree.
py::dict describe_joint_state(const SceneManager& scene) {
    const JointSceneState& s = scene.joint_state();
    py::dict d;
    d["joint_generation"] = py::int_(s.joint_generation);
    d["mesh_generation"] = py::int_(s.mesh_generation);
    d["turbid_generation"] = py::int_(s.turbid_generation);
    d["transport_traces"] = py::int_(s.transport_traces);
    d["iteration_dispatches"] = py::int_(s.iteration_dispatches);
    d["scalar_downloads"] = py::int_(s.scalar_downloads);
    d["element_downloads"] = py::int_(s.element_downloads);
    d["state_id"] = py::int_(s.resident.state_id);
    d["has_values"] = py::bool_(static_cast<bool>(s.values));
    return d;
}

// The six buffers in publication order with their counts.
struct ThermalBuffers {
    // Device addresses as integers, where 0 means no buffer.
    std::array<std::uint64_t, 6> address;
    std::array<std::int64_t, 6> count;
};
// Two per-primitive buffers come first, then four per-instance ones. The label and key tables
// below are indexed by the same positions, so a reorder has to be made in all of them. With 1000
// primitives and 20 instances the counts are 1000, 1000, 20, 20, 20, 20.
ThermalBuffers thermal_buffers(const SceneManager& scene) {
    const std::array<std::uint64_t, 4> instance = scene.instance_thermal_buffers();
    const std::int64_t n = scene.n_primitives(), m = scene.num_instances();
    return {{scene.primitive_temperatures_buffer(), scene.primitive_emissivities_buffer(), instance[0], instance[1],
             instance[2], instance[3]},
            {n, n, m, m, m, m}};
}

// Copies each buffer to the host in turn, so a test can compare what the device holds with
// host_publication.
py::dict device_publication(const SceneManager& scene) {
    static constexpr const char* kLabels[6] = {
        "joint primitive temperature snapshot",      "joint primitive emissivity snapshot",
        "joint sunlit instance temperature snapshot", "joint shaded instance temperature snapshot",
        "joint instance sunlit-fraction snapshot",   "joint instance emissivity snapshot"};
    const ThermalBuffers b = thermal_buffers(scene);
    std::array<std::vector<float>, 6> v;
    for (std::size_t k = 0; k < 6; ++k) {
        // An absent buffer is not an error; its vector stays empty and so does its array in the
        // dict.
        if (b.address[k] == 0) continue;
        // A buffer that exists while its count is 0 means the address and the scene size disagree,
        // so it is reported rather than passed over.
        if (b.count[k] == 0) throw std::runtime_error(std::string(kLabels[k]) + " exists for an empty scene cardinality");
        // Sized before the copy, which writes count * 4 bytes into it: 1000 floats take 4000
        // bytes.
        v[k].resize(static_cast<std::size_t>(b.count[k]));
        platform::copy_device_to_host(v[k].data(), reinterpret_cast<const void*>(b.address[k]),
                                      v[k].size() * sizeof(float), kLabels[k]);
    }
    // The moves follow the buffer order, which must match the member order of
    // JointThermalPublication.
    JointThermalPublication p{std::move(v[0]), std::move(v[1]), std::move(v[2]),
                              std::move(v[3]), std::move(v[4]), std::move(v[5])};
    return binding::joint_thermal_publication_dict(p);
}

// Uses the same member order and dict builder as device_publication, so the two results can be
// compared key by key.
py::dict host_publication(const SceneManager& scene) {
    JointThermalPublication p{scene.primitive_temperatures(),       scene.primitive_emissivities(),
                              scene.instance_temperature_sunlit(), scene.instance_temperature_shaded(),
                              scene.instance_sunlit_fraction(),    scene.instance_emissivity()};
    return binding::joint_thermal_publication_dict(p);
}

// Reads no device memory, only the addresses. A number that differs between two calls shows that
// the buffer was replaced, which its values alone would not tell.
py::dict allocation_identity(const SceneManager& scene) {
    static constexpr const char* kKeys[6] = {"primitive_temperature",       "primitive_emissivity",
                                             "instance_temperature_sunlit", "instance_temperature_shaded",
                                             "instance_sunlit_fraction",    "instance_emissivity"};
    const ThermalBuffers b = thermal_buffers(scene);
    py::dict d;
    for (std::size_t k = 0; k < 6; ++k) d[kKeys[k]] = py::int_(b.address[k]);
    return d;
}

// What this module's joint docstring adds to the shared one.
constexpr const char* kJointSceneNote =
    "A SceneManager built after set_populate_primitive_soa(True) (the longwave\n    re-traces start from its per-primitive tables); the owners of one\n    resident Turbid domain may take part, its current state a radiation\n    state.";
constexpr const char* kJointResultNote = "\n    \"residency\": the joint, mesh and Turbid generations the result is\n    published under (the scene's when it did not converge) and the running\n    totals of longwave traces, update passes and pass status reads.";

}  // namespace

// The `_fail_next_` hooks only arm a flag in the scene's joint state; the failure itself comes in
// a later execute call on that same scene. The `_debug_` functions take the scene as const.
void install_radiative_coupling_functions(py::module_& m) {
    m.def(
        "_fail_next_joint_generation_optix",
        [](SceneManager& scene) {
            // Arming changes the scene's joint state, so it is refused from a run's progress
            // callback, as the executor's own commit is.
            binding::refuse_change_during_progress(&scene);
            scene.joint_state().armed_generation_failure = true;
        },
        "Makes the next joint commit fail before it changes anything (one shot); for tests.", py::arg("scene"),
        py::pos_only());
    // The explicit reference return type matters: without it the lambda would return a copy and
    // the hook could not write to the scene's byte. The executor takes one off the stored value,
    // so the byte has to hold the fault code plus one.
    binding::def_joint_validation_fault_hook<SceneManager>(
        m, "_fail_next_joint_result_validation_optix",
        [](SceneManager& scene) -> std::uint8_t& { return scene.joint_state().armed_validation_fault; });
    m.def(
        "_fail_next_joint_thermal_stage_allocation_optix",
        [](SceneManager& scene) {
            binding::refuse_change_during_progress(&scene);
            // With 3, two staged arrays already exist when the failure comes, so a test covers the
            // release of a partly staged set.
            scene.joint_state().armed_stage_allocation = 3;
        },
        "Makes the third non-empty staged thermal array of the next joint solve fail to allocate (one shot); for "
        "tests.",
        py::arg("scene"), py::pos_only());
    m.def("_debug_joint_thermo_physiology_optix", &describe_joint_state,
          "The scene's joint generations, running totals, state_id and has_values; for tests.", py::arg("scene"),
          py::pos_only());
    m.def("_debug_joint_thermal_publication_optix", &device_publication,
          "The scene's thermal state read back from the device as new float32 arrays; for tests.", py::arg("scene"),
          py::pos_only());
    m.def("_debug_joint_thermal_host_publication_optix", &host_publication,
          "The scene's host copies of its thermal state as new float32 arrays; for tests.", py::arg("scene"),
          py::pos_only());
    m.def("_debug_joint_thermal_allocation_identity_optix", &allocation_identity,
          "The device address of each of the scene's six thermal buffers (0: none); for tests.", py::arg("scene"),
          py::pos_only());
    // The docstring is joined from temporary strings. pybind11 copies the text during def, so the
    // pointers need to last only for this statement.
    m.def("_execute_joint_thermo_physiology_optix", &execute_joint_thermo_physiology,
          binding::doc_with_run_context(binding::joint_thermo_physiology_doc(kJointSceneNote, kJointResultNote).c_str(),
                                        binding::RunContextParameter<Simulator>::doc)
              .c_str(),
          py::arg("simulator"), py::arg("scene"), py::arg("request"), py::pos_only());
}

}  // namespace vorn::optix
