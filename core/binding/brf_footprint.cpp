#include "core/binding/brf_footprint.h"

#include <pybind11/pybind11.h>

#include <string>

#include "core/capabilities/photon_runs.h"

namespace vorn::binding {

void warn_brf_sensor_centre(const scene::SceneContent& content, const char* run) {
    const std::string text = brf_sensor_centre_warning(content, run);
    if (text.empty()) return;
    // Stack level 1: the warning points at the Python line that called the run.
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0) throw pybind11::error_already_set();
}

}  // namespace vorn::binding
