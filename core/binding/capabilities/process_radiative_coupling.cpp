// Capability "process.radiative_coupling".
#include "core/binding/backend_operations.h"
#include "core/binding/capabilities/installers.h"

namespace py = pybind11;

namespace vorn::binding {

// Hands the module to the backend's own installer; with a null pointer the import goes on without
// these functions.
void install_process_radiative_coupling(py::module_& m) {
    if (const auto install = module_operations().install_radiative_coupling) install(m);
}

}  // namespace vorn::binding
