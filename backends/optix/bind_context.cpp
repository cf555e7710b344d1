// Python class OptiXContext.
#include <pybind11/stl.h>

#include "backends/optix/module_body.h"
#include "backends/optix/device/optix_context.h"
#include "core/binding/receiver.h"

namespace py = pybind11;

namespace vorn::optix {

void bind_optix_context(py::module_& m) {
    py::class_<OptiXContext>(m, "OptiXContext")
        .def(py::init<std::int32_t, const std::string&>(), py::arg("device_id") = 0,
             py::arg("cache_location") = std::string())
        .def("device_name", binding::by_reference(&OptiXContext::device_name))
        .def("total_vram_mb", binding::by_reference(&OptiXContext::total_vram_mb))
        .def("free_vram_mb", binding::by_reference(&OptiXContext::free_vram_mb))
        .def("cache_enabled", binding::by_reference(&OptiXContext::cache_enabled))
        .def("cache_location", binding::by_reference(&OptiXContext::cache_location))
        .def("cache_database_sizes", binding::by_reference(&OptiXContext::cache_database_sizes));
}

void bind_core_classes(py::module_& m) {
    m.attr("HAS_OPTIX") = true;
    bind_optix_context(m);
    bind_scene_manager(m);
    bind_simulator(m);
    bind_simulator_optical(m);
    bind_simulator_energy_balance(m);
}

}  // namespace vorn::optix
