// The owner of a resident sample: the first owner o whose sample range ends
// past sample i (the last owner when none does), found by bisection over the
// non-decreasing owner offsets (owners + 1 entries).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/physics/hd.h"

namespace vorn::optix {

VORN_HD inline std::uint32_t resident_sample_owner(const std::uint64_t* offsets, std::uint32_t owners, std::size_t i) {
    std::uint32_t lo = 0, hi = owners - 1;
    while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (offsets[mid + 1] > i) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return lo;
}

}  // namespace vorn::optix
