// Per-owner statistics of a Turbid state: leaf-area weighted moments of the
// requested fields over one (instance, model) owner's samples.
#pragma once

#include <cstdint>
#include <vector>

namespace vorn {

struct TurbidFieldMoments {
    std::uint8_t field = 0;  // TurbidStateField
    double mean = 0, sunlit_mean = 0, shaded_mean = 0, second_moment = 0, variance = 0;
};

struct TurbidOwnerGroup {
    std::uint64_t instance_id = 0;
    std::uint64_t model_id = 0;
    double leaf_area = 0;        // sum of the owner's sample weights
    std::uint64_t support = 0;   // samples
    std::uint64_t converged = 0; // samples converged on both sides
    double p_sun = 0;            // leaf-area weighted sunlit fraction
    std::vector<TurbidFieldMoments> fields;  // request order
};

}  // namespace vorn
