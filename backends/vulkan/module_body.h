// Binders that the _engine_vk module body calls, in this order.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

namespace vorn::vulkan {

class VulkanContext;
class VulkanSceneManager;

// Destroys the native object with the interpreter lock released, keeping any
// pending Python error as it was.
struct ReleasingDeleter {
    template <typename T>
    void operator()(T* object) const {
        pybind11::error_scope keep_error;
        pybind11::gil_scoped_release unlocked;
        delete object;
    }
};

template <typename T>
using PyHolder = std::unique_ptr<T, ReleasingDeleter>;

using ContextClass = pybind11::class_<VulkanContext, PyHolder<VulkanContext>>;
using SceneManagerClass = pybind11::class_<VulkanSceneManager, PyHolder<VulkanSceneManager>>;

// Class VulkanContext with its constructor and methods.
void bind_context(pybind11::module_& m);

// One dict per physical device, in ranking order.
pybind11::list list_vulkan_devices();

// Constructor and scene-content methods of VulkanSceneManager.
void bind_scene_manager_scene(pybind11::module_& m, SceneManagerClass& cls);

// The optical simulation methods of VulkanSceneManager.
void bind_scene_manager_optical(pybind11::module_& m, SceneManagerClass& cls);

// The thermal and fluorescence state methods of VulkanSceneManager.
void bind_scene_manager_thermal(pybind11::module_& m, SceneManagerClass& cls);

// The energy-balance and leaf radiative-transfer runs of VulkanSceneManager.
void bind_scene_manager_energy_balance(pybind11::module_& m, SceneManagerClass& cls);

// simulate_lidar on VulkanSceneManager.
void bind_scene_manager_lidar_microwave(pybind11::module_& m, SceneManagerClass& cls);

// _debug_homogeneous_water_lidar_vulkan (the device water-column check).
void bind_water_lidar_debug(pybind11::module_& m);

// trace_closest on VulkanSceneManager, then the module functions.
// The Turbid domain and state functions (installed through the capability
// registry).
void install_turbid_domain_functions(pybind11::module_& m);
void install_turbid_state_functions(pybind11::module_& m);
// The Turbid field functions (the same).
void install_turbid_field_functions(pybind11::module_& m);
// The Turbid radiation, energy-balance and static-physiology stages (the same).
void install_turbid_radiation_function(pybind11::module_& m);
void install_turbid_energy_balance_function(pybind11::module_& m);
void install_turbid_static_physiology_function(pybind11::module_& m);
// The process.radiative_coupling functions (the joint thermo-physiology
// solve, its fault hooks and diagnostics; the same).
void install_radiative_coupling_functions(pybind11::module_& m);

void bind_module_functions(pybind11::module_& m, SceneManagerClass& cls);

}  // namespace vorn::vulkan
