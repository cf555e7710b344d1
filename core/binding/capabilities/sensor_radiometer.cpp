// Capability "sensor.radiometer".
#include "core/binding/capabilities/installers.h"
#include "core/capabilities/radiometer.h"

namespace py = pybind11;

namespace vorn::binding {

// Bound as a function without arguments, so the constant is converted to a Python object on each
// call, not at import.
void install_sensor_radiometer(py::module_& m) {
    m.def("_irradiance_receiver_contract", []() { return kIrradianceReceiverContract; },
        "The irradiance receiver contract constants; for tests.");
}

}  // namespace vorn::binding
