// Capability "process.sif".
#include "core/binding/backend_operations.h"
#include "core/binding/capabilities/installers.h"

namespace py = pybind11;

namespace vorn::binding {

void install_process_sif(py::module_& m) {
    // finalize_sif_process, assemble_sif_source and assemble_mesh_sif_source,
    // in this order, on the module's own scene class and executors; a module
    // without SIF executors adds none.
    if (auto install = module_operations().install_sif_processes) install(m);
}

}  // namespace vorn::binding
