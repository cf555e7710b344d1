// The guard a scene-changing Python method holds: a scene class whose queries
// run without the interpreter lock offers lock_for_change(), and every change
// waits for them; a scene class without it needs no guard. A scene class that
// offers lock_for_reading() too is held by calls that read it before they run.
// In every scene class, a change asked for while a progress callback of a run
// on the scene runs is refused (progress.h).
#pragma once

#include <pybind11/pybind11.h>

#include <type_traits>
#include <utility>

#include "core/binding/progress.h"

namespace vorn::binding {

template <class Scene, class = void>
struct HasChangeLock : std::false_type {};
template <class Scene>
struct HasChangeLock<Scene, std::void_t<decltype(std::declval<Scene&>().lock_for_change())>> : std::true_type {};

struct NoChangeLock {};

// The change guard alone, without the refusal of lock_scene_for_change: for
// putting back what the same call changed under that guard a moment before
// (the reflectance-factor run's sensor), which must not fail.
template <class Scene>
auto relock_scene_for_change(Scene& scene) {
    if constexpr (HasChangeLock<Scene>::value) {
        // Waits without the interpreter lock: a query holding the scene takes
        // it between pieces of work (to look for Ctrl-C).
        pybind11::gil_scoped_release unlocked;
        return scene.lock_for_change();
    } else {
        return NoChangeLock{};
    }
}

template <class Scene>
auto lock_scene_for_change(Scene& scene) {
    refuse_change_during_progress(&scene);
    return relock_scene_for_change(scene);
}

template <class Scene, class = void>
struct HasReadLock : std::false_type {};
template <class Scene>
struct HasReadLock<Scene, std::void_t<decltype(std::declval<const Scene&>().lock_for_reading())>> : std::true_type {};

// The read hold of a call that reads the scene and then runs on it: taken
// before anything of the scene is read, so that no change comes between what
// the call looked up and the run (which reads again on the same thread at
// once). The scene's gate lets go of the interpreter lock while it waits.
template <class Scene>
auto lock_scene_for_reading(const Scene& scene) {
    if constexpr (HasReadLock<Scene>::value) {
        return scene.lock_for_reading();
    } else {
        return NoChangeLock{};
    }
}

// Wraps a scene-changing method body (a captureless lambda converted with +)
// so that it runs under the scene's change guard.
template <class Scene, class R, class... A>
auto changing(R (*f)(Scene&, A...)) {
    return [f](Scene& s, A... args) -> R {
        [[maybe_unused]] auto guard = lock_scene_for_change(s);
        return f(s, std::forward<A>(args)...);
    };
}

}  // namespace vorn::binding
