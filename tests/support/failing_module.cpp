// Modules whose body fails in the two ways an engine module body can: with a
// native exception (_vorn_failing_native) or with a Python error
// (_vorn_failing_python). They go through the same entry as the engine modules.
#include <pybind11/pybind11.h>

#include <stdexcept>

#include "backends/cpu/backend_record.h"
#include "core/binding/backend_operations.h"
#include "core/binding/module.h"

namespace py = pybind11;

namespace vorn::binding {
const BackendTraits& module_backend() { return kEmbreeBackend; }
const BackendOperations& module_operations() {
    static const BackendOperations operations{};
    return operations;
}
}  // namespace vorn::binding

#if VORN_FAIL_WITH_PYTHON_ERROR
#define PyInit__vorn_failing_python vorn_pybind11_entry__vorn_failing_python
PYBIND11_MODULE(_vorn_failing_python, m) {
    vorn::binding::install_native_model_bindings(m);
    PyErr_SetString(PyExc_KeyError, "no such key");
    throw py::error_already_set();
}
#undef PyInit__vorn_failing_python
VORN_MODULE_ENTRY(_vorn_failing_python)
#else
#define PyInit__vorn_failing_native vorn_pybind11_entry__vorn_failing_native
PYBIND11_MODULE(_vorn_failing_native, m) {
    vorn::binding::install_native_model_bindings(m);
    throw std::runtime_error("module body failed on purpose");
}
#undef PyInit__vorn_failing_native
VORN_MODULE_ENTRY(_vorn_failing_native)
#endif
