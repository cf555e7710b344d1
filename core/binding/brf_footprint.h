// The warning of a reflectance-factor run whose scene's sensor looks at
// another place than the footprint the run measures.
#pragma once

#include "core/capabilities/scene/scene_content.h"

namespace vorn::binding {

// Issues the Python UserWarning of brf_sensor_centre_warning for `run` (the
// call's Python name), once, when there is one. Raises the Python error when
// the warnings filter turns it into one, before the run does any work.
void warn_brf_sensor_centre(const scene::SceneContent& content, const char* run);

}  // namespace vorn::binding
