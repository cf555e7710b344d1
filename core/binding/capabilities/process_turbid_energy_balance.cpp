// Capability "process.turbid_energy_balance".
#include "core/binding/capabilities/installers.h"

namespace py = pybind11;

namespace vorn::binding {

void install_process_turbid_energy_balance(py::module_& m) {
    (void)m;  // functions are added here as the capability's models are built
}

}  // namespace vorn::binding
