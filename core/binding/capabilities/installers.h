// Install functions of the 18 native model capabilities. Each adds its
// capability's Python functions to the module being imported; names that are
// backend-specific take the module's suffix (see names.h).
#pragma once

#include <pybind11/pybind11.h>

namespace vorn::binding {

void install_integrator_homogeneous_water_lidar(pybind11::module_& m);
void install_integrator_time_resolved_active(pybind11::module_& m);
void install_medium_continuous_participating(pybind11::module_& m);
void install_medium_region_stack(pybind11::module_& m);
void install_process_plant(pybind11::module_& m);
void install_process_radiative_coupling(pybind11::module_& m);
void install_process_sif(pybind11::module_& m);
void install_process_turbid_energy_balance(pybind11::module_& m);
void install_process_turbid_radiation(pybind11::module_& m);
void install_process_turbid_static_physiology(pybind11::module_& m);
void install_sensor_lidar_survey(pybind11::module_& m);
void install_sensor_radiometer(pybind11::module_& m);
void install_sensor_spectral_bands(pybind11::module_& m);
void install_surface_microwave(pybind11::module_& m);
void install_transport_source_composition(pybind11::module_& m);
void install_transport_turbid_domain(pybind11::module_& m);
void install_transport_turbid_field(pybind11::module_& m);
void install_transport_turbid_state(pybind11::module_& m);

}  // namespace vorn::binding
