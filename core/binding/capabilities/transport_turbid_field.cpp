// Capability "transport.turbid_field".
#include "core/binding/capabilities/installers.h"

namespace py = pybind11;

namespace vorn::binding {

void install_transport_turbid_field(py::module_& m) {
    (void)m;  // functions are added here as the capability's models are built
}

}  // namespace vorn::binding
