/*
 * Stores the flag and text of a failed build and turns them into the exception that stops later
 * runs.
 */
#include "core/capabilities/scene/build_refusal.h"

#include <stdexcept>

namespace vorn::scene {

void BuildRefusal::require_none() const {
    if (!refused_) return;
    const std::string why = reason_.empty() ? std::string() : " (" + reason_ + ")";
    throw std::runtime_error("The scene's last build() was refused" + why +
                             "; nothing runs on it until a build succeeds: fix the input and call build() again.");
}

void BuildRefusal::remember(const char* reason) noexcept {
    refused_ = true;
    // The flag is already set at this point, because copying the text can throw inside this
    // noexcept function.
    try {
        reason_ = reason;
    } catch (...) {
        reason_.clear();  // out of memory: the refusal stands without its text
    }
}

}  // namespace vorn::scene
