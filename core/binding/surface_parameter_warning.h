// The warning of a run whose scene holds RPV or water surfaces with
// parameters outside their ranges (black surfaces).
#pragma once

#include "core/capabilities/scene/scene_content.h"

namespace vorn::binding {

// Issues the Python RuntimeWarning of scene::surface_parameter_warning for
// `run` (the call's Python name), once, when there is one. Raises the Python
// error when the warnings filter turns it into one, before the run does any
// work.
void warn_surface_parameters(const scene::SceneContent& content, const char* run);

}  // namespace vorn::binding
