// The checks of the leaf samples that every host run makes before it walks
// them: each offset lies inside the two active arrays and the offsets never
// decrease (the runs word their own errors from the fault found here); and
// every sample stands at a finite position with a normal that has a
// direction (check_leaf_sample_geometry, one message for every module).
#pragma once

#include <stdint.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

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

// A sample at a non-finite position is traced from nowhere, and one whose
// normal has no direction (zero, or not finite) has no faces to take light
// on: both would come back as numbers that mean nothing, so they are refused
// (std::invalid_argument, led by `prefix`, e.g. "Vulkan turbid leaf RRT ")
// naming the first such sample. Positions and normals must be present.
inline void check_leaf_sample_geometry(const LeafSampleArrays& a, int32_t n_samples, const char* prefix) {
    const auto triple = [](const char* name, int32_t s, const float* v) {
        char text[160];
        std::snprintf(text, sizeof text, "%s[%d] is (%g, %g, %g)", name, static_cast<int>(s),
                      static_cast<double>(v[0]), static_cast<double>(v[1]), static_cast<double>(v[2]));
        return std::string(text);
    };
    for (int32_t s = 0; s < n_samples; ++s) {
        const float* p = a.positions + 3 * static_cast<int64_t>(s);
        if (!(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]))) {
            throw std::invalid_argument(std::string(prefix) + "positions must be finite, but " +
                                        triple("positions", s, p));
        }
        const float* n = a.normals + 3 * static_cast<int64_t>(s);
        const float length2 = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
        if (!(length2 > 0.0f) || !std::isfinite(length2)) {
            throw std::invalid_argument(std::string(prefix) + "normals must have a finite, non-zero length, but " +
                                        triple("normals", s, n));
        }
    }
}

// Zero rays would leave only the direct sun in the result, as if the leaves
// saw no sky and no scattered light: refused the same way in every module
// (std::invalid_argument, led by `prefix`), naming the argument.
inline void check_leaf_rrt_rays(int64_t rays_per_sample, const char* prefix) {
    if (rays_per_sample < 1)
        throw std::invalid_argument(std::string(prefix) + "rays_per_sample must be positive (rays traced per leaf "
                                    "sample and band), got " + std::to_string(rays_per_sample));
}

}  // namespace vorn::transport
