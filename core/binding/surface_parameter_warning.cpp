#include "core/binding/surface_parameter_warning.h"

#include <pybind11/pybind11.h>

#include <string>

#include "core/capabilities/scene/surface_parameter_ranges.h"

namespace vorn::binding {

void warn_surface_parameters(const scene::SceneContent& content, const char* run) {
    const std::string text = scene::surface_parameter_warning(content, run);
    if (text.empty()) return;
    // Stack level 1: the warning points at the Python line that called the run.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) != 0) throw pybind11::error_already_set();
}

}  // namespace vorn::binding
