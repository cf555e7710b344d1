// Progress callbacks of the simulation calls: a Python callable turned into
// the native (done, total, elapsed milliseconds) callback that runs are given.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <string>

namespace vorn::binding {

using NativeProgress = std::function<void(std::int64_t, std::int64_t, float)>;

// The run a progress callback reports on: the scene it reads and the name
// Python knows it by ("simulate_brf_cpu", "VulkanSceneManager.simulate_flux").
struct ProgressRun {
    const void* scene = nullptr;
    std::string name;
};

// None gives no callback. Otherwise each call takes the interpreter lock
// itself, calls the object with (int, int, float) positionally and drops the
// result; a Python exception leaves the call as pybind11::error_already_set.
// While the object runs, the run's scene refuses every change
// (refuse_change_during_progress).
NativeProgress make_progress_callback(const pybind11::object& progress, ProgressRun run);

// A run reads its scene from its checks to its result, and its progress
// callback runs in the middle of it: a change made then, by the callback or
// by another thread the callback lets in, would reach the rest of the run.
// Throws std::runtime_error naming the run while a progress callback of a run
// on `scene` runs; called by every scene-changing call (scene_change.h).
void refuse_change_during_progress(const void* scene);

}  // namespace vorn::binding
