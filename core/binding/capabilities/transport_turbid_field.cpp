// Capability "transport.turbid_field".
#include "core/binding/backend_operations.h"
#include "core/binding/capabilities/installers.h"

namespace py = pybind11;

namespace vorn::binding {

void install_transport_turbid_field(py::module_& m) {
    // A module that leaves this entry null gets no turbid field functions, and installing the
    // capability raises no error.
    if (const auto install = module_operations().install_turbid_field_functions) install(m);
}

}  // namespace vorn::binding
