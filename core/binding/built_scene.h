// Runs that trace a scene refuse an unbuilt one before they read its
// Field-program requirements: the build is what such a scene lacks first,
// and the models it needs are only worth comparing once it is built.
#pragma once

#include <stdexcept>
#include <string>

namespace vorn::binding {

// Throws "<backend word>: build the scene before tracing rays" unless the
// scene (any module's scene manager) is built, and refuses first a built
// scene that is not fit to run (its last build refused; require_runnable).
template <class Scene>
void require_built_scene(const Scene& scene, const char* backend_word) {
    scene.require_runnable();
    if (!scene.is_built()) throw std::runtime_error(std::string(backend_word) + ": build the scene before tracing rays");
}

// The same with a workflow's own message.
template <class Scene>
void require_built_scene_for(const Scene& scene, const char* message) {
    scene.require_runnable();
    if (!scene.is_built()) throw std::runtime_error(message);
}

}  // namespace vorn::binding
