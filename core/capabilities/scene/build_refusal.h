// What a refused build() leaves: the checks of a build may refuse after the
// host tables took the change that fails them (media whose orientation
// contradicts their hull, a material past the spectral table), so neither
// those tables nor what an earlier build made from older ones is a scene the
// user asked for. Every run of every module refuses such a scene, naming the
// refusal, until a build succeeds; the built flag and whatever the earlier
// build made stay as the refused build left them.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace vorn::scene {

class BuildRefusal {
public:
    // Runs `build`: a throw is recorded with its text and passed on
    // unchanged; a return forgets any earlier refusal.
    template <class Build>
    void record(Build&& build) {
        try {
            std::forward<Build>(build)();
        } catch (const std::exception& e) {
            remember(e.what());
            throw;
        } catch (...) {
            remember("");
            throw;
        }
        refused_ = false;
        reason_.clear();
    }

    bool refused() const noexcept { return refused_; }
    const std::string& reason() const noexcept { return reason_; }

    // std::runtime_error naming the refusal and saying to build again, when
    // the last build was refused.
    void require_none() const;

private:
    void remember(const char* reason) noexcept;

    bool refused_ = false;
    std::string reason_;
};

}  // namespace vorn::scene
