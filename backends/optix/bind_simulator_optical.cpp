// The optical run methods of the Python class Simulator: simulate.
#include <pybind11/pybind11.h>

#include "backends/optix/module_body.h"
#include "backends/optix/programs/simulator.h"
#include "backends/optix/runs/backward_run.h"
#include "backends/optix/scene/scene_manager.h"
#include "core/binding/progress.h"
#include "core/binding/results.h"

namespace py = pybind11;

namespace vorn::optix {

namespace {

py::dict simulate(Simulator& simulator, SceneManager& scene, std::int32_t spp, std::int32_t max_depth,
                  const py::object& progress, const py::object& outputs, std::int32_t max_output_order) {
    const BackwardProgress callback = binding::make_progress_callback(progress);
    const OpticalOutputSelection selection = binding::parse_optical_outputs(outputs, max_output_order);
    const OpticalBackwardResult result = run_backward_optical(simulator, scene, spp, max_depth, callback, selection);
    return binding::assemble_optical_result(result);
}

}  // namespace

void bind_simulator_optical(py::module_& m) {
    auto cls = py::reinterpret_borrow<py::class_<Simulator>>(m.attr("Simulator"));
    cls.def("simulate", &simulate, py::arg("scene"), py::arg("spp") = 16, py::arg("max_depth") = 16,
            py::arg("progress") = py::none(), py::arg("outputs") = py::make_tuple("radiance"),
            py::arg("max_output_order") = 0);
}

}  // namespace vorn::optix
