// Capability "process.plant".
#include "core/binding/backend_operations.h"
#include "core/binding/capabilities/installers.h"

namespace py = pybind11;

namespace vorn::binding {

void install_process_plant(py::module_& m) {
    // The functions take the module's own scene class and run the module's
    // executors, so the module supplies the installation; a module without
    // plant-process executors adds none.
    if (auto install = module_operations().install_plant_processes) install(m);
}

}  // namespace vorn::binding
