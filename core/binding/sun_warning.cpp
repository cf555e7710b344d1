/*
 * Builds the text about a sun below the horizon and issues it as a Python warning; an empty text
 * is the signal that there is nothing to report.
 */
#include "core/binding/sun_warning.h"

#include <pybind11/pybind11.h>

#include <sstream>

#include "core/binding/python_warning.h"

namespace vorn::binding {

std::string sun_below_horizon_warning(const scene::SceneContent& content, const std::string& run) {
    const float* d = content.emitter.direction;
    // Exactly 0 is the horizon and does not warn, nor does NaN, since the comparison is then
    // false; z = -0.1 does, unless the mode is thermal.
    if (!(d[2] < 0.0f) || content.radiance_mode == scene::kRadianceThermal) return {};
    std::ostringstream text;
    text << run << ": the sun is below the horizon: set_emitter takes the direction from the scene towards the sun, "
         << "z up, and was given (" << d[0] << ", " << d[1] << ", " << d[2]
         << "), so no sunlight reaches a surface facing up; a sun at zenith angle theta and azimuth phi is "
         << "(sin(theta) cos(phi), sin(theta) sin(phi), cos(theta)), with the angles in radians";
    return text.str();
}

void warn_sun_below_horizon(const scene::SceneContent& content, const std::string& run) {
    const std::string text = sun_below_horizon_warning(content, run);
    if (text.empty()) return;
    warn_at_caller(PyExc_UserWarning, text);
}

}  // namespace vorn::binding
