// The one failure a transport kernel reports by value: a capacity or validity
// limit of the medium walks was exceeded. Its bit is ORed into the run's error
// word; the run then skips its remaining work and reports the word.
#pragma once

#include <cstdint>

namespace vorn::backend {

struct TransportFailure {
    std::int32_t flags;  // exactly one bit of the transport error word
};

inline constexpr std::int32_t kBoundaryQueryCapacityExceeded = 1;
inline constexpr std::int32_t kActiveRegionCapacityExceeded = 2;
inline constexpr std::int32_t kBoundaryTraversalLimitExceeded = 4;
inline constexpr std::int32_t kOverlappingMediaCollision = 8;

}  // namespace vorn::backend
