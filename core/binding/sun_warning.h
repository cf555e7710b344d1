// A sun set below the horizon lights no upward-facing surface: the image,
// the photon grids and the maps come back dark without an error. Most often
// the direction's sign is flipped or its angles went into sin and cos in
// degrees. Every optical run of every module warns (UserWarning) once per
// call when the scene's sun points below the horizon, naming the direction
// convention of set_emitter.
#pragma once

#include <string>

#include "core/capabilities/scene/scene_content.h"

namespace vorn::binding {

// The warning's text for the run named `run` ("simulate_cpu"), or empty when
// the sun is at or above the horizon, or the scene's images are thermal
// (where sunlight takes no part).
std::string sun_below_horizon_warning(const scene::SceneContent& content, const std::string& run);

// Issues it as a Python UserWarning pointing at the caller's line (an error
// when the warnings filter turns it into one).
void warn_sun_below_horizon(const scene::SceneContent& content, const std::string& run);

}  // namespace vorn::binding
