// One run at a time on an object whose per-run state (pipelines, buffers,
// launch records) a second run would overwrite: a run asked for while another
// is in progress (from the first run's progress callback, or from another
// thread while the callback lets it in) is refused before it touches anything.
#pragma once

#include <atomic>
#include <stdexcept>
#include <string>

namespace vorn::runtime {

class ExclusiveRun {
public:
    // Throws std::runtime_error(message) when `running` is already set.
    ExclusiveRun(std::atomic<bool>& running, const char* message) : running_(running) {
        if (running_.exchange(true)) throw std::runtime_error(message);
    }
    ~ExclusiveRun() { running_.store(false); }
    ExclusiveRun(const ExclusiveRun&) = delete;
    ExclusiveRun& operator=(const ExclusiveRun&) = delete;

private:
    std::atomic<bool>& running_;
};

}  // namespace vorn::runtime
