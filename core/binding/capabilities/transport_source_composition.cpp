// Capability "transport.source_composition".
#include "core/binding/backend_operations.h"
#include "core/binding/capabilities/installers.h"

namespace py = pybind11;

namespace vorn::binding {

void install_transport_source_composition(py::module_& m) {
    // The function's first argument is the module's own scene class, so the
    // module supplies the instantiation; a module without a scene class adds none.
    if (auto install = module_operations().install_passive_source_contract) install(m);
}

}  // namespace vorn::binding
