// _engine_vk: the Vulkan backend module (Vulkan 1.2 ray queries).
#include <pybind11/pybind11.h>

#include "backends/vulkan/backend_record.h"
#include "backends/vulkan/context.h"
#include "backends/vulkan/module_body.h"
#include "backends/vulkan/processes/plant_processes.h"
#include "backends/vulkan/processes/scene_processes.h"
#include "backends/vulkan/processes/sif_processes.h"
#include "backends/vulkan/scene_manager.h"
#include "core/binding/backend_operations.h"
#include "core/binding/interrupts.h"
#include "core/binding/module.h"
#include "core/binding/passive_source_binding.h"
#include "core/binding/plant_process_binding.h"
#include "core/binding/sif_process_binding.h"

namespace py = pybind11;

namespace vorn::binding {
// Assembles the Python extension module for Vulkan from two sides. module_operations hands out one
// table of entry points, which pairs the generic plant and SIF binding templates with the Vulkan
// executors and names the Turbid, coupling and water-lidar installers. define_module is the body
// run when Python imports the module: it sets up error translation and runtime hooks, then
// registers the context class, and creates the scene manager class once so that the binders after
// it can all add methods to that same class object.
const BackendTraits& module_backend() { return kVulkanBackend; }
const BackendOperations& module_operations() {
    // The table is built by the first call, once even when threads race, and later calls return
    // the same object, so a reference to it stays valid until static destruction.
    static const BackendOperations operations = [] {
        // Value-initialised, so an entry that is not assigned below keeps its default.
        BackendOperations o{};
        o.install_passive_source_contract = &def_passive_source_contract<vulkan::VulkanSceneManager>;
        // Captures nothing, so the lambda can be stored as a plain function pointer. The executors
        // are filled in when it is called, not when the table is built.
        o.install_plant_processes = [](py::module_& m) {
            PlantProcessExecutors<vulkan::VulkanSceneManager> executors;
            executors.solve_physiology = &vulkan::solve_physiology;
            executors.photosynthesis_static = &vulkan::execute_photosynthesis_process_static;
            executors.absorbed_par = &vulkan::extract_absorbed_par;
            executors.photosynthesis_dynamic = &vulkan::execute_photosynthesis_process_dynamic;
            executors.energy_balance = &vulkan::execute_energy_balance_process;
            def_plant_processes(m, executors);
        };
        o.install_sif_processes = [](py::module_& m) {
            SifProcessExecutors<vulkan::VulkanSceneManager> executors;
            executors.finalize = &vulkan::finalize_sif_process;
            executors.assemble_samples = &vulkan::assemble_sif_source;
            executors.assemble_mesh = &vulkan::assemble_mesh_sif_source;
            def_sif_processes(m, executors);
        };
        o.install_turbid_domain_functions = &vulkan::install_turbid_domain_functions;
        o.install_turbid_state_functions = &vulkan::install_turbid_state_functions;
        o.install_turbid_field_functions = &vulkan::install_turbid_field_functions;
        o.install_turbid_radiation_function = &vulkan::install_turbid_radiation_function;
        o.install_turbid_energy_balance_function = &vulkan::install_turbid_energy_balance_function;
        o.install_turbid_static_physiology_function = &vulkan::install_turbid_static_physiology_function;
        o.install_radiative_coupling = &vulkan::install_radiative_coupling_functions;
        o.install_homogeneous_water_lidar = &vulkan::bind_water_lidar_debug;
        return o;
    }();
    return operations;
}
}  // namespace vorn::binding

namespace vorn::vulkan {

void define_module(py::module_& m) {
    binding::register_exception_translation();
    // Runs look for Ctrl-C; waits at a scene lock let go of the interpreter.
    binding::install_runtime_hooks();
    binding::install_native_model_bindings(m);
    binding::set_module_identity(m);
    m.attr("HAS_VULKAN") = true;
    bind_context(m);
    // Must exist before the binders below, which take it by reference and extend it.
    SceneManagerClass scene_manager(m, "VulkanSceneManager");
    bind_scene_manager_scene(m, scene_manager);
    bind_scene_manager_optical(m, scene_manager);
    bind_scene_manager_thermal(m, scene_manager);
    bind_scene_manager_energy_balance(m, scene_manager);
    bind_scene_manager_lidar_microwave(m, scene_manager);
    bind_module_functions(m, scene_manager);
    m.attr("HAS_OPTIX") = false;
    m.attr("HAS_EMBREE") = false;
}

}  // namespace vorn::vulkan

// PYBIND11_MODULE pastes together the name PyInit__engine_vk, and this macro then turns it into
// another symbol. The interpreter's expected entry name is thereby left free for
// VORN_MODULE_ENTRY, which is used after the macro is gone.
#define PyInit__engine_vk vorn_pybind11_entry__engine_vk
PYBIND11_MODULE(_engine_vk, m) { vorn::vulkan::define_module(m); }
#undef PyInit__engine_vk
VORN_MODULE_ENTRY(_engine_vk)
