// One registration token per capability, in a fixed static-initialisation
// order. Installation sorts by name, so this order never matters.
#include "core/binding/capabilities/installers.h"
#include "core/binding/capability_registry.h"

namespace vorn::binding {
namespace {

// Defines a constant initialised with its own address, which register_native_model_binding takes
// as the identity and returns. Using &token inside its own initialiser is valid because only the
// address is taken, not the value. Registration is a side effect of that initialisation, so no
// explicit call is needed.
#define VORN_CAPABILITY(token, name, install) \
    const void* const token = register_native_model_binding(&token, name, install)

// Passes the installer as a function pointer; it is not called on this line. The name is the
// string by which installation is ordered.
VORN_CAPABILITY(surface_microwave_token, "surface.microwave", install_surface_microwave);
VORN_CAPABILITY(continuous_participating_token, "medium.continuous_participating", install_medium_continuous_participating);
VORN_CAPABILITY(region_stack_token, "medium.region_stack", install_medium_region_stack);
VORN_CAPABILITY(radiometer_token, "sensor.radiometer", install_sensor_radiometer);
VORN_CAPABILITY(spectral_bands_token, "sensor.spectral_bands", install_sensor_spectral_bands);
VORN_CAPABILITY(lidar_survey_token, "sensor.lidar_survey", install_sensor_lidar_survey);
VORN_CAPABILITY(turbid_energy_balance_token, "process.turbid_energy_balance", install_process_turbid_energy_balance);
VORN_CAPABILITY(turbid_static_physiology_token, "process.turbid_static_physiology", install_process_turbid_static_physiology);
VORN_CAPABILITY(plant_token, "process.plant", install_process_plant);
VORN_CAPABILITY(radiative_coupling_token, "process.radiative_coupling", install_process_radiative_coupling);
VORN_CAPABILITY(sif_token, "process.sif", install_process_sif);
VORN_CAPABILITY(turbid_radiation_token, "process.turbid_radiation", install_process_turbid_radiation);
// This installer and the two after it ask module_operations() for module-specific functions, so
// the capability is registered even in a module that supplies none.
VORN_CAPABILITY(source_composition_token, "transport.source_composition", install_transport_source_composition);
VORN_CAPABILITY(turbid_domain_token, "transport.turbid_domain", install_transport_turbid_domain);
VORN_CAPABILITY(turbid_field_token, "transport.turbid_field", install_transport_turbid_field);
VORN_CAPABILITY(turbid_state_token, "transport.turbid_state", install_transport_turbid_state);
VORN_CAPABILITY(water_lidar_token, "integrator.homogeneous_water_lidar", install_integrator_homogeneous_water_lidar);
VORN_CAPABILITY(time_resolved_active_token, "integrator.time_resolved_active", install_integrator_time_resolved_active);

#undef VORN_CAPABILITY

}  // namespace
}  // namespace vorn::binding
