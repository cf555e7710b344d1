// _engine_cuda: the CUDA and OptiX backend module. Every CUDA and OptiX call
// goes through platform/, which is the real runtime or our emulation.
#include <pybind11/pybind11.h>

#include "backends/optix/backend_record.h"
#include "backends/optix/module_body.h"
#include "core/binding/backend_operations.h"
#include "core/binding/interrupts.h"
#include "core/binding/module.h"
#include "core/binding/passive_source_binding.h"
#include "core/binding/plant_process_binding.h"
#include "backends/optix/processes/plant_processes.h"
#include "backends/optix/processes/scene_processes.h"
#include "backends/optix/processes/sif_processes.h"
#include "core/binding/sif_process_binding.h"
#include "backends/optix/programs/simulator.h"
#include "backends/optix/scene/scene_manager.h"

namespace py = pybind11;

namespace vorn::binding {
// This backend's traits and operation table are handed out here by reference, which is how binding
// code that knows no CUDA types reaches the functions of this module.
const BackendTraits& module_backend() { return kOptixBackend; }
const BackendOperations& module_operations() {
    // Built by the lambda on the first call and kept for the life of the process, so later calls
    // return the same table. Initialisation of a function-local static is thread-safe.
    static const BackendOperations operations = [] {
        // Value-initialised, so an entry that is not assigned below holds its empty default
        // instead of an indeterminate value.
        BackendOperations o{};
        // Only addresses are stored from here on; nothing is bound to Python until an installer is
        // called with a module.
        o.install_passive_source_contract = &def_passive_source_contract<SceneManager>;
        o.install_turbid_domain_functions = &optix::install_turbid_domain_functions;
        o.install_turbid_state_functions = &optix::install_turbid_state_functions;
        o.install_turbid_field_functions = &optix::install_turbid_field_functions;
        o.install_turbid_radiation_function = &optix::install_turbid_radiation_function;
        o.install_turbid_energy_balance_function = &optix::install_turbid_energy_balance_function;
        o.install_turbid_static_physiology_function = &optix::install_turbid_static_physiology_function;
        o.install_radiative_coupling = &optix::install_radiative_coupling_functions;
        o.install_homogeneous_water_lidar = &optix::bind_water_lidar_debug;
        // The executors are filled in when the installer runs, and the shared definition code then
        // binds them for this backend's SceneManager and Simulator.
        o.install_plant_processes = [](py::module_& m) {
            PlantProcessExecutors<SceneManager, Simulator> executors;
            executors.solve_physiology = &optix::run_physiology_solver_optix;
            executors.photosynthesis_static = &optix::run_photosynthesis_process_static_optix;
            executors.absorbed_par = &optix::run_absorbed_par_extraction_optix;
            executors.photosynthesis_dynamic = &optix::execute_photosynthesis_process_dynamic;
            executors.energy_balance = &optix::execute_energy_balance_process;
            def_plant_processes(m, executors);
        };
        o.install_sif_processes = [](py::module_& m) {
            SifProcessExecutors<SceneManager, Simulator> executors;
            executors.finalize = &optix::run_sif_process_finalization_optix;
            executors.assemble_samples = &optix::run_sif_source_assembly_optix;
            executors.assemble_mesh = &optix::run_mesh_sif_source_assembly_optix;
            def_sif_processes(m, executors);
        };
        return o;
    }();
    return operations;
}
}  // namespace vorn::binding

namespace vorn::optix {

void define_module(py::module_& m) {
    // Comes before the bindings, so the translation is already in place when they are made.
    binding::register_exception_translation();
    // Runs look for Ctrl-C; waits at a scene lock let go of the interpreter.
    binding::install_runtime_hooks();
    binding::install_native_model_bindings(m);
    binding::set_module_identity(m);
    m.attr("HAS_VULKAN") = false;
    bind_core_classes(m);
    m.attr("HAS_EMBREE") = false;
    // Called unconditionally; the limit to the emulated build is not applied at this call.
    bind_platform_test_hooks(m);
}

}  // namespace vorn::optix

// PYBIND11_MODULE pastes PyInit_ and _engine_cuda into PyInit__engine_cuda, which this macro then
// rewrites, so pybind11's entry gets the other name and the import symbol stays free.
#define PyInit__engine_cuda vorn_pybind11_entry__engine_cuda
PYBIND11_MODULE(_engine_cuda, m) { vorn::optix::define_module(m); }
#undef PyInit__engine_cuda
// Must follow the #undef, or PyInit__engine_cuda would still be rewritten here.
VORN_MODULE_ENTRY(_engine_cuda)
