#include "core/binding/python_warning.h"

#include <pybind11/pybind11.h>

namespace vorn::binding {

void warn_at_caller(PyObject* category, const std::string& text) {
    // Stack level 1: the warning points at the Python line that called the run.
    if (PyErr_WarnEx(category, text.c_str(), 1) != 0) throw pybind11::error_already_set();
}

}  // namespace vorn::binding
