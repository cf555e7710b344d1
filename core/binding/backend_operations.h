// What the shared binding layer needs of the module's own backend. Each module
// defines module_operations(); an operation a module does not offer (yet) is
// left null, and the capability that needs it then adds no function for it.
#pragma once

#include <pybind11/pybind11.h>

#include "core/capabilities/water_lidar_parameters.h"

namespace vorn::binding {

struct BackendOperations {
    // Closed-form water-column LiDAR check on one parameter record; behind
    // the module's _debug_homogeneous_water_lidar_<backend> hook.
    WaterLidarDebugResult (*run_homogeneous_water_lidar)(const WaterLidarParameters&) = nullptr;
    // A module whose check takes more than the parameter dict (a device to
    // run on) adds its own hook instead, in the capability's place.
    void (*install_homogeneous_water_lidar)(pybind11::module_&) = nullptr;

    // Adds _test_passive_source_contract_<backend>, which takes the module's
    // scene class (def_passive_source_contract<Scene>).
    void (*install_passive_source_contract)(pybind11::module_&) = nullptr;

    // Adds the process.plant functions whose executors the module has, for
    // its own scene class (def_plant_processes<Scene>).
    void (*install_plant_processes)(pybind11::module_&) = nullptr;

    // Adds the transport.turbid_domain functions that need the module's scene
    // class and sampler (def_turbid_domain_functions<Scene>).
    void (*install_turbid_domain_functions)(pybind11::module_&) = nullptr;

    // Adds the transport.turbid_state functions for the module's scene class,
    // store and commit (def_turbid_state_functions<Scene>).
    void (*install_turbid_state_functions)(pybind11::module_&) = nullptr;

    // Adds the transport.turbid_field functions for the module's scene class,
    // store, commit and resident lookup (def_turbid_field_functions<Scene>).
    void (*install_turbid_field_functions)(pybind11::module_&) = nullptr;

    // Adds the process.sif functions whose executors the module has, for its
    // own scene class (def_sif_processes<Scene>).
    void (*install_sif_processes)(pybind11::module_&) = nullptr;

    // Add the Turbid stage functions for the module's scene class and stage
    // hooks (def_turbid_*_function<Scene>, turbid_stage_binding.h).
    void (*install_turbid_radiation_function)(pybind11::module_&) = nullptr;
    void (*install_turbid_energy_balance_function)(pybind11::module_&) = nullptr;
    void (*install_turbid_static_physiology_function)(pybind11::module_&) = nullptr;

    // Adds the process.radiative_coupling functions (the joint
    // thermo-physiology solve, its fault hooks and diagnostics) of the module.
    void (*install_radiative_coupling)(pybind11::module_&) = nullptr;
};

const BackendOperations& module_operations();

}  // namespace vorn::binding
