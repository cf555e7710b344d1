// Capability "medium.continuous_participating".
#include "core/binding/capabilities/installers.h"

namespace py = pybind11;

namespace vorn::binding {

void install_medium_continuous_participating(py::module_& m) {
    (void)m;  // functions are added here as the capability's models are built
}

}  // namespace vorn::binding
