// Capability "process.turbid_static_physiology".
#include "core/binding/backend_operations.h"
#include "core/binding/capabilities/installers.h"

namespace py = pybind11;

namespace vorn::binding {

// The installer receives the module object and adds its function itself; with a null pointer
// nothing is added.
void install_process_turbid_static_physiology(py::module_& m) {
    if (const auto install = module_operations().install_turbid_static_physiology_function) install(m);
}

}  // namespace vorn::binding
