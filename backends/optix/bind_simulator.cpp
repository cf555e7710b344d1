// Python class Simulator: constructor and init. The run methods join it
// with the runs.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "backends/optix/device/optix_context.h"
#include "backends/optix/module_body.h"
#include "backends/optix/programs/simulator.h"
#include "core/binding/receiver.h"

namespace py = pybind11;

namespace vorn::optix {

void bind_simulator(py::module_& m) {
    py::class_<Simulator> cls(m, "Simulator");
    // Both arguments are positional; the simulator keeps the context alive.
    cls.def(py::init<OptiXContext&, std::string>(), py::keep_alive<1, 2>());
    cls.def("init", binding::by_reference(&Simulator::init));
}

}  // namespace vorn::optix
