// Progress callbacks of the simulation calls: a Python callable turned into
// the native (done, total, elapsed milliseconds) callback that runs are given.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>

namespace vorn::binding {

using NativeProgress = std::function<void(std::int64_t, std::int64_t, float)>;

// None gives no callback. Otherwise each call takes the interpreter lock
// itself, calls the object with (int, int, float) positionally and drops the
// result; a Python exception leaves the call as pybind11::error_already_set.
NativeProgress make_progress_callback(const pybind11::object& progress);

}  // namespace vorn::binding
