// The check of the leaf samples' active-medium ranges that every host run
// makes before it walks them: each offset lies inside the two active arrays
// and the offsets never decrease. The runs word their own errors from the
// fault found here.
#pragma once

#include <stdint.h>

#include "core/transport/leaf_sample_arrays.h"

namespace vorn::transport {

struct ActiveRangeFault {
    enum Kind { kNone, kOutside, kDecreasing };
    Kind kind = kNone;
    int32_t entry = 0;     // the offending entry of the offsets
    int32_t value = 0;     // its value
    int32_t previous = 0;  // the entry before it (kDecreasing)
};

// The first fault of the n_samples + 1 offsets of `a` into n_active active
// entries, entry by entry: an offset outside [0, n_active], then one below
// the offset before it. The offsets must be present.
inline ActiveRangeFault find_active_range_fault(const LeafSampleArrays& a, int32_t n_samples, int32_t n_active) {
    const int32_t* off = a.active_offsets;
    for (int32_t s = 0; s <= n_samples; ++s) {
        if (off[s] < 0 || off[s] > n_active) return {ActiveRangeFault::kOutside, s, off[s], 0};
        if (s > 0 && off[s] < off[s - 1]) return {ActiveRangeFault::kDecreasing, s, off[s], off[s - 1]};
    }
    return {};
}

}  // namespace vorn::transport
