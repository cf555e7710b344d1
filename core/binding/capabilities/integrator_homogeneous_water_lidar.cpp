// Capability "integrator.homogeneous_water_lidar".
#include "core/binding/backend_operations.h"
#include "core/binding/capabilities/installers.h"
#include "core/binding/names.h"
#include "core/binding/water_lidar_dict.h"

namespace py = pybind11;

namespace vorn::binding {

// Binds the check in one of two ways, and the module's own installer takes precedence: when it is
// set, the function pointer below is not looked at, even if it is set too.
void install_integrator_homogeneous_water_lidar(py::module_& m) {
    if (const auto install = module_operations().install_homogeneous_water_lidar) {
        install(m);
        return;
    }
    // Only a backend that can run the check gets the hook.
    const auto run = module_operations().run_homogeneous_water_lidar;
    if (run == nullptr) return;
    // The lambda holds the function pointer by value, so a call does not look the operations up
    // again. The dict is parsed into a native record first, so a bad parameter raises before the
    // kernel runs.
    m.def(backend_name("_debug_homogeneous_water_lidar").c_str(), [run](const py::dict& parameters) {
        const WaterLidarParameters record = parse_water_lidar_parameters(parameters);
        const WaterLidarDebugResult result = run(record);
        return make_water_lidar_debug_dict(result, module_backend().word);
    }, "Run the water-column LiDAR debug kernel on a parameter dict; for tests.", py::arg("parameters"),
        py::pos_only());
}

}  // namespace vorn::binding
