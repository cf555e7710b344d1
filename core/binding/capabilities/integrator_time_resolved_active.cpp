// Capability "integrator.time_resolved_active".
#include "core/binding/capabilities/installers.h"

namespace py = pybind11;

namespace vorn::binding {

void install_integrator_time_resolved_active(py::module_& m) {
    (void)m;  // functions are added here as the capability's models are built
}

}  // namespace vorn::binding
