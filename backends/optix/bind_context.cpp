// Python class OptiXContext.
#include <pybind11/stl.h>

#include "backends/optix/module_body.h"
#include "backends/optix/device/optix_context.h"
#include "core/binding/receiver.h"

namespace py = pybind11;

namespace vorn::optix {

// The constructor's defaults are spelled out in py::arg because py::init carries only the argument
// types and pybind11 cannot see C++ default arguments. A change to a default must therefore be
// made here and in the docstring, which repeats both values.
void bind_optix_context(py::module_& m) {
    py::class_<OptiXContext>(m, "OptiXContext")
        .def(py::init<std::int32_t, const std::string&>(), R"doc(Open a CUDA device and an OptiX device context on it.

Parameters
----------
device_id : int, default 0
    CUDA device ordinal.
cache_location : str, default ""
    Directory of OptiX's disk cache of compiled programs; empty leaves the
    library's own cache settings. A directory that cannot be used is
    reported on standard error and the context works without it.

Raises
------
RuntimeError
    If the device or the OptiX context cannot be created.)doc",
             py::arg("device_id") = 0, py::arg("cache_location") = std::string())
        .def("device_name", binding::by_reference(&OptiXContext::device_name),
             "Name of the CUDA device.\n\nReturns\n-------\nstr\n    The device name.")
        .def("total_vram_mb", binding::by_reference(&OptiXContext::total_vram_mb),
             "Total device memory.\n\nReturns\n-------\nint\n    Whole MiB (2**20 bytes), truncated.")
        .def("free_vram_mb", binding::by_reference(&OptiXContext::free_vram_mb),
             "Free device memory now.\n\nReturns\n-------\nint\n    Whole MiB (2**20 bytes), truncated.")
        .def("cache_enabled", binding::by_reference(&OptiXContext::cache_enabled),
             "Whether OptiX's disk cache is on.\n\nReturns\n-------\nbool\n    True when the cache is enabled.")
        .def("cache_location", binding::by_reference(&OptiXContext::cache_location),
             "Directory of OptiX's disk cache.\n\nReturns\n-------\nstr\n    The cache directory.")
        .def("cache_database_sizes", binding::by_reference(&OptiXContext::cache_database_sizes),
             "Size limits of OptiX's disk cache.\n\nReturns\n-------\ntuple of (int, int)\n"
             "    Low and high water marks, bytes.");
}

// Each call adds to the same module object. pybind11 writes the type names of a signature when def
// runs, so a class registered later than a function that takes it appears there under its C++
// name; registering the context first avoids that for the bindings after it.
void bind_core_classes(py::module_& m) {
    // A constant that opens no device. It tells Python which module was loaded, while a missing
    // device shows up only as the RuntimeError of the OptiXContext constructor.
    m.attr("HAS_OPTIX") = true;
    bind_optix_context(m);
    bind_scene_manager(m);
    bind_simulator(m);
    bind_simulator_optical(m);
    bind_simulator_energy_balance(m);
    bind_simulator_lidar_microwave(m);
    bind_module_functions(m);
}

}  // namespace vorn::optix
