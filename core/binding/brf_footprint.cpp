/*
 * Raises the text that brf_sensor_centre_warning composes for a run as a Python UserWarning; an
 * empty text means there is nothing to report.
 */
#include "core/binding/brf_footprint.h"

#include <pybind11/pybind11.h>

#include <string>

#include "core/binding/python_warning.h"
#include "core/capabilities/photon_runs.h"

namespace vorn::binding {

void warn_brf_sensor_centre(const scene::SceneContent& content, const char* run) {
    const std::string text = brf_sensor_centre_warning(content, run);
    if (text.empty()) return;
    warn_at_caller(PyExc_UserWarning, text);
}

}  // namespace vorn::binding
