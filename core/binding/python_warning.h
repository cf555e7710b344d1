// A warning of a run, issued to Python at the line that called the run.
#pragma once

#include <Python.h>

#include <string>

namespace vorn::binding {

// Issues `text` as a Python warning of `category` (PyExc_UserWarning, ...)
// pointing at the caller's line; throws pybind11::error_already_set when the
// caller's warnings filter turns it into an error.
void warn_at_caller(PyObject* category, const std::string& text);

}  // namespace vorn::binding
