#include "core/binding/progress.h"

#include <memory>

namespace py = pybind11;

namespace vorn::binding {

namespace {

// Holds the callable; dropping it needs the interpreter lock, whichever
// thread lets go of the last copy of the callback.
struct CallableHolder {
    py::object callable;
    explicit CallableHolder(py::object c) : callable(std::move(c)) {}
    ~CallableHolder() {
        py::gil_scoped_acquire gil;
        callable = py::object();
    }
};

}  // namespace

NativeProgress make_progress_callback(const py::object& progress) {
    if (progress.is_none()) return {};
    auto holder = std::make_shared<CallableHolder>(progress);
    return [holder](std::int64_t done, std::int64_t total, float elapsed_ms) {
        py::gil_scoped_acquire gil;
        holder->callable(py::int_(done), py::int_(total), py::float_(elapsed_ms));
    };
}

}  // namespace vorn::binding
