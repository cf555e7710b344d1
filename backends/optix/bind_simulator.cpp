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
    cls.def(py::init<OptiXContext&, std::string>(), py::keep_alive<1, 2>(),
            R"doc(Create the CUDA runs of a context, with its device programs' directory.

Parameters
----------
context : OptiXContext
    The device context; the simulator keeps it alive.
program_directory : str
    Directory of the compiled device programs, with or without a trailing
    separator: the "programs" directory of the installed vorn package, or
    "programs" beside the module in a build tree.)doc",
            py::arg("context"), py::arg("program_directory"), py::pos_only());
    cls.def("init", binding::by_reference(&Simulator::init),
            "Create the shared device programs now (the runs otherwise do it on first use).");
}

}  // namespace vorn::optix
