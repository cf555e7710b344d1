/*
 * Asks the scene code for a text about surface parameters and, unless it is empty, issues it as a
 * RuntimeWarning at the caller's line.
 */
#include "core/binding/surface_parameter_warning.h"

#include <pybind11/pybind11.h>

#include <string>

#include "core/binding/python_warning.h"
#include "core/capabilities/scene/surface_parameter_ranges.h"

namespace vorn::binding {

void warn_surface_parameters(const scene::SceneContent& content, const char* run) {
    const std::string text = scene::surface_parameter_warning(content, run);
    if (text.empty()) return;
    warn_at_caller(PyExc_RuntimeWarning, text);
}

}  // namespace vorn::binding
