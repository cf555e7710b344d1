// Capability "medium.region_stack".
#include "core/binding/capabilities/installers.h"

namespace py = pybind11;

namespace vorn::binding {

void install_medium_region_stack(py::module_& m) {
    (void)m;  // functions are added here as the capability's models are built
}

}  // namespace vorn::binding
