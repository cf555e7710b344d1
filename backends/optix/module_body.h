// Registration functions of the _engine_cuda Python surface, called by the
// module body in a fixed order.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace vorn::optix {

// The module's program directory, with a trailing separator.
std::string module_program_directory();

// HAS_OPTIX and the module's classes.
void bind_core_classes(pybind11::module_& m);
void bind_optix_context(pybind11::module_& m);
// Class SceneManager with its methods.
void bind_scene_manager(pybind11::module_& m);
// Class Simulator with its constructor and init.
void bind_simulator(pybind11::module_& m);
// The optical run methods of Simulator (after the class exists).
void bind_simulator_optical(pybind11::module_& m);
// The energy-balance and leaf radiative-transfer methods of Simulator.
void bind_simulator_energy_balance(pybind11::module_& m);
// The LiDAR and microwave methods of Simulator.
void bind_simulator_lidar_microwave(pybind11::module_& m);
// _debug_turbid_samples_optix, then device_info (after the classes).
void bind_module_functions(pybind11::module_& m);
// _debug_homogeneous_water_lidar_optix (the device water-column check;
// installed with its capability).
void bind_water_lidar_debug(pybind11::module_& m);
// transport.turbid_domain for SceneManager (installed with the shared
// capabilities, in their order).
void install_turbid_domain_functions(pybind11::module_& m);
// transport.turbid_state for SceneManager (the same).
void install_turbid_state_functions(pybind11::module_& m);
// transport.turbid_field for SceneManager (the same).
void install_turbid_field_functions(pybind11::module_& m);
// The Turbid stage functions, bound as (simulator, scene, domain_id,
// request) (installed with their capabilities).
void install_turbid_radiation_function(pybind11::module_& m);
void install_turbid_energy_balance_function(pybind11::module_& m);
void install_turbid_static_physiology_function(pybind11::module_& m);
// process.radiative_coupling: the joint solve, its fault hooks and
// diagnostics (installed with its capability).
void install_radiative_coupling_functions(pybind11::module_& m);
// Emulated build only: the platform hooks that the host package's tests use
// (device configuration, one-shot failures, live-object counters).
void bind_platform_test_hooks(pybind11::module_& m);

}  // namespace vorn::optix
