// Binders that the _engine_cpu module body calls, in this order.
#pragma once

#include <pybind11/pybind11.h>

namespace vorn::embree {

// Class EmbreeSceneManager and its methods.
void bind_scene_manager(pybind11::module_& m);

// simulate_*_cpu, run_*_cpu, simulate_lidar_cpu, _debug_turbid_samples_embree.
void bind_simulation_functions(pybind11::module_& m);

// run_energy_balance_cpu; needs EmbreeSceneManager bound first.
void bind_cpu_energy_balance_functions(pybind11::module_& m);

// The transport.turbid_domain functions of the CPU scene (installed by the
// capability through the module's backend operations).
void install_turbid_domain_functions(pybind11::module_& m);

// The transport.turbid_state functions of the CPU scene (installed likewise).
void install_turbid_state_functions(pybind11::module_& m);

// The transport.turbid_field functions of the CPU scene (installed likewise).
void install_turbid_field_functions(pybind11::module_& m);

// The Turbid stage functions of the CPU scene, one per capability
// (process.turbid_radiation, process.turbid_energy_balance,
// process.turbid_static_physiology).
void install_turbid_radiation_function(pybind11::module_& m);
void install_turbid_energy_balance_function(pybind11::module_& m);
void install_turbid_static_physiology_function(pybind11::module_& m);

// The process.radiative_coupling functions of the CPU scene (the joint
// thermo-physiology solve, its fault hook and diagnostics).
void install_radiative_coupling_functions(pybind11::module_& m);

}  // namespace vorn::embree
