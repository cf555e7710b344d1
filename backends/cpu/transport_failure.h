// A transport abort raised inside a CPU run: one flag bit, ORed by the
// worker that catches it into the run's native transport error word.
#pragma once

#include <cstdint>

namespace vorn::backend {

struct TransportFailure {
    std::int32_t flags;
};

inline constexpr std::int32_t kBoundaryQueryCapacityExceeded = 1;
inline constexpr std::int32_t kActiveRegionCapacityExceeded = 2;
inline constexpr std::int32_t kBoundaryTraversalLimitExceeded = 4;
inline constexpr std::int32_t kOverlappingMediaCollision = 8;

}  // namespace vorn::backend
