// The closest-hit debug query of the CUDA scene: the rays traced by the
// debug program of a program directory through the scene's instance
// structure, one launch index per ray.
#pragma once

#include <string>

#include "backends/optix/scene/scene_manager.h"
#include "core/capabilities/scene/trace_rows.h"

namespace vorn::optix {

// Row i of `columns` receives the closest hit of ray i. Throws "OptiX: build
// the scene before tracing rays" on a scene that is not built.
void debug_trace_closest(const SceneManager& scene, const std::string& program_directory, const scene::RayRows& rays,
                         const scene::TraceColumnRows& columns);

}  // namespace vorn::optix
