// The sensor as a scene manager reports it back to Python.
#pragma once

#include <pybind11/pybind11.h>

#include "core/capabilities/scene/scene_content.h"

namespace vorn::binding {

// {"type", "width", "height", "ortho_width", "ortho_height", "fov" (radians, as
// stored), "projection_type", "camera_to_world" (new float32 array of 16)}.
pybind11::dict sensor_config(const scene::SceneContent& content);

}  // namespace vorn::binding
