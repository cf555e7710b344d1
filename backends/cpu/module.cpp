// _engine_cpu: the CPU backend module (Embree 4, threads, OpenMP).
#include <pybind11/pybind11.h>

#include "backends/cpu/backend_record.h"
#include "backends/cpu/module_body.h"
#include "backends/cpu/processes/plant_processes.h"
#include "backends/cpu/processes/scene_processes.h"
#include "backends/cpu/processes/sif_processes.h"
#include "backends/cpu/scene/scene_manager.h"
#include "backends/cpu/water_lidar_kernel.h"
#include "core/binding/backend_operations.h"
#include "core/binding/interrupts.h"
#include "core/binding/module.h"
#include "core/binding/passive_source_binding.h"
#include "core/binding/plant_process_binding.h"
#include "core/binding/sif_process_binding.h"

namespace py = pybind11;

namespace vorn::binding {
// Gives the shared binding code this backend's traits; the record is the same one the LiDAR run
// uses for its messages and Field-program selection.
const BackendTraits& module_backend() { return kEmbreeBackend; }
const BackendOperations& module_operations() {
    // The table is filled by a lambda that runs once, on the first call, and is constant
    // afterwards, so the returned reference stays valid for callers that keep it.
    static const BackendOperations operations = [] {
        // Value-initialised, so a member that is not assigned below has a defined default instead
        // of an indeterminate value.
        BackendOperations o{};
        o.run_homogeneous_water_lidar = &embree::run_homogeneous_water_lidar_cpu;
        o.install_passive_source_contract = &def_passive_source_contract<embree::EmbreeSceneManager>;
        // The lambda captures nothing: it builds the executor table when it is called and passes
        // it to the shared binder, which is instantiated for this backend's scene class.
        o.install_plant_processes = [](py::module_& m) {
            PlantProcessExecutors<embree::EmbreeSceneManager> executors;
            executors.solve_physiology = &embree::run_physiology_solver_cpu;
            executors.photosynthesis_static = &embree::run_photosynthesis_process_static_cpu;
            executors.absorbed_par = &embree::run_absorbed_par_extraction_cpu;
            executors.photosynthesis_dynamic = &embree::run_photosynthesis_process_dynamic_cpu;
            executors.energy_balance = &embree::run_energy_balance_process_cpu;
            def_plant_processes(m, executors);
        };
        o.install_turbid_domain_functions = &embree::install_turbid_domain_functions;
        o.install_turbid_state_functions = &embree::install_turbid_state_functions;
        o.install_turbid_field_functions = &embree::install_turbid_field_functions;
        o.install_turbid_radiation_function = &embree::install_turbid_radiation_function;
        o.install_turbid_energy_balance_function = &embree::install_turbid_energy_balance_function;
        o.install_turbid_static_physiology_function = &embree::install_turbid_static_physiology_function;
        o.install_radiative_coupling = &embree::install_radiative_coupling_functions;
        // Follows the same pattern as the plant processes: shared binder, CPU executors.
        o.install_sif_processes = [](py::module_& m) {
            SifProcessExecutors<embree::EmbreeSceneManager> executors;
            executors.finalize = &embree::run_sif_process_finalization_cpu;
            executors.assemble_samples = &embree::run_sif_source_assembly_cpu;
            executors.assemble_mesh = &embree::run_mesh_sif_source_assembly_cpu;
            def_sif_processes(m, executors);
        };
        return o;
    }();
    return operations;
}
}  // namespace vorn::binding

namespace vorn::embree {

void define_module(py::module_& m) {
    // Exception translation and the runtime hooks are set up before any of the functions that
    // could depend on them are bound.
    binding::register_exception_translation();
    // Runs look for Ctrl-C; waits at a scene lock let go of the interpreter.
    binding::install_runtime_hooks();
    binding::install_native_model_bindings(m);
    binding::set_module_identity(m);
    // Python code can read these three flags to tell which backend the loaded module offers.
    m.attr("HAS_VULKAN") = false;
    m.attr("HAS_OPTIX") = false;
    m.attr("HAS_EMBREE") = true;
    // The scene class goes first because pybind11 can show a class by its Python name in a
    // signature only once that class is registered.
    bind_scene_manager(m);
    bind_simulation_functions(m);
    bind_cpu_energy_balance_functions(m);
}

}  // namespace vorn::embree

// PYBIND11_MODULE pastes together the name PyInit__engine_cpu, and this macro then renames the
// result, leaving the real entry name free. The undef has to come before VORN_MODULE_ENTRY so that
// the name is no longer rewritten there.
#define PyInit__engine_cpu vorn_pybind11_entry__engine_cpu
PYBIND11_MODULE(_engine_cpu, m) { vorn::embree::define_module(m); }
#undef PyInit__engine_cpu
VORN_MODULE_ENTRY(_engine_cpu)
