// The guard a scene-changing Python method holds: a scene class whose queries
// run without the interpreter lock offers lock_for_change(), and every change
// waits for them; a scene class without it needs no guard.
#pragma once

#include <pybind11/pybind11.h>

#include <type_traits>
#include <utility>

namespace vorn::binding {

template <class Scene, class = void>
struct HasChangeLock : std::false_type {};
template <class Scene>
struct HasChangeLock<Scene, std::void_t<decltype(std::declval<Scene&>().lock_for_change())>> : std::true_type {};

struct NoChangeLock {};

template <class Scene>
auto lock_scene_for_change(Scene& scene) {
    if constexpr (HasChangeLock<Scene>::value) {
        // Waits without the interpreter lock: a query holding the scene takes
        // it between pieces of work (to look for Ctrl-C).
        pybind11::gil_scoped_release unlocked;
        return scene.lock_for_change();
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
