/*
 * Wraps a Python callable as a native callback and records, for as long as the callable runs,
 * which run and thread it belongs to. The records sit in one process-wide list under a mutex; a
 * scene change searches it by scene address and throws on a match. No Python code is called while
 * that mutex is held, so its holder never waits for the interpreter lock.
 */
#include "core/binding/progress.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace vorn::binding {

namespace {

// Holds the callable; dropping it needs the interpreter lock, whichever
// thread lets go of the last copy of the callback.
struct CallableHolder {
    py::object callable;
    explicit CallableHolder(py::object c) : callable(std::move(c)) {}
    // The reference is dropped in the body, while the lock is held: members are destroyed only
    // after gil has released it, and by then callable is empty.
    ~CallableHolder() {
        py::gil_scoped_acquire gil;
        callable = py::object();
    }
};

// A progress callback that is running, with its run and thread. Callbacks of
// runs on several threads (each let in by another's callback) and of runs
// started from a callback may run at once.
class RunningCallback {
public:
    explicit RunningCallback(const ProgressRun& run) : run_(run), thread_(std::this_thread::get_id()) {
        const std::lock_guard<std::mutex> lock(mutex());
        running().push_back(this);
    }
    ~RunningCallback() {
        const std::lock_guard<std::mutex> lock(mutex());
        auto& all = running();
        // Callbacks on different threads can end in any order, so the entry is found by address
        // rather than popped from the back.
        all.erase(std::find(all.begin(), all.end(), this));
    }
    RunningCallback(const RunningCallback&) = delete;
    RunningCallback& operator=(const RunningCallback&) = delete;

    static void refuse_change(const void* scene) {
        const std::lock_guard<std::mutex> lock(mutex());
        for (const RunningCallback* c : running()) {
            if (c->run_.scene != scene) continue;
            if (c->thread_ == std::this_thread::get_id()) {
                throw std::runtime_error(c->run_.name +
                                         ": the scene cannot change while a run or query on this thread still reads "
                                         "it (a change from the run's progress callback); change it before or after "
                                         "the run");
            }
            throw std::runtime_error(c->run_.name +
                                     ": the scene cannot change while a run on another thread reads it (a change "
                                     "made while the run's progress callback runs); change it before or after the "
                                     "run");
        }
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<const RunningCallback*>& running() {
        static std::vector<const RunningCallback*> all;
        return all;
    }

    const ProgressRun& run_;
    std::thread::id thread_;
};

}  // namespace

NativeProgress make_progress_callback(const py::object& progress, ProgressRun run) {
    if (progress.is_none()) return {};
    // Copies of the std::function share this holder, so copying one touches no Python reference
    // count and needs no interpreter lock.
    auto holder = std::make_shared<CallableHolder>(progress);
    auto shared_run = std::make_shared<const ProgressRun>(std::move(run));
    return [holder, shared_run](std::int64_t done, std::int64_t total, float elapsed_ms) {
        py::gil_scoped_acquire gil;
        // Declared after gil, so the entry leaves the list before the interpreter lock is
        // released, also when the callable throws.
        const RunningCallback running(*shared_run);
        holder->callable(py::int_(done), py::int_(total), py::float_(elapsed_ms));
    };
}

void refuse_change_during_progress(const void* scene) { RunningCallback::refuse_change(scene); }

}  // namespace vorn::binding
