// Checks the CPU energy-balance runs make of their results after the work:
// transport failures of the media walks, and values that came out
// non-finite, reported with the item and band they belong to.
#pragma once

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorn::embree {

// Throws when the run's workers raised transport error flags.
inline void throw_on_media_failure(std::uint32_t flags, const char* run) {
    if (flags == 0) return;
    throw std::runtime_error(std::string(run) + ": a path could not be traced through the scene's media (transport "
                             "error flags " + std::to_string(flags) +
                             ": too many medium boundaries along one ray, or more than eight media containing one "
                             "point)");
}

// Throws when a band-major (b n + i) vector holds a non-finite value,
// naming `what` of item i (called `item`) in band b, and what to check.
inline void require_finite_rows(const std::vector<float>& values, std::int64_t n, const char* run, const char* what,
                                const char* item, const char* advice) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (std::isfinite(values[i])) continue;
        const std::int64_t k = static_cast<std::int64_t>(i);
        throw std::runtime_error(std::string(run) + ": " + what + " of " + item + " " + std::to_string(k % n) +
                                 " in band " + std::to_string(k / n) + " is not finite; " + advice);
    }
}

}  // namespace vorn::embree
