/*
 * Builds the sample offsets and weights of a lidar beam from a square grid, keeping the points
 * inside the footprint and scaling their weights to sum to 1. A single-sample request, or a grid
 * with no point in the footprint, yields one central sample of weight 1.
 */
#include "core/capabilities/lidar_beam_pattern.h"

#include <limits>
#include <stdexcept>

#include "core/capabilities/run_counts.h"
#include "core/physics/lidar_beam.h"

namespace vorn {

BeamSamplePattern build_beam_sample_pattern(std::int32_t samples_per_dim, bool single) {
    // Checked whatever `single` says: the grid step 2 / n is undefined below 1.
    if (samples_per_dim < 1) throw std::invalid_argument("beam_samples_per_dim must be at least 1");
    BeamSamplePattern pattern;
    if (!single) {
        // The grid has n + 1 points per side, so the largest n that fits is 46339: 46340 squared
        // is 2147395600, just under the 32-bit limit.
        const std::int32_t n = samples_per_dim;
        // The transport counts a pulse's beam samples in 32 bits.
        count_product(std::int64_t{n} + 1, std::int64_t{n} + 1, "beam grid points of beam_samples_per_dim + 1 squared",
                      std::numeric_limits<std::int32_t>::max());
        float sum = 0.0f;
        // 64-bit counters: i runs up to and including n.
        for (std::int64_t i = 0; i <= n; ++i) {
            const float y = physics::lidar_beam_grid_coordinate(static_cast<std::int32_t>(i), n);
            for (std::int64_t j = 0; j <= n; ++j) {
                const float x = physics::lidar_beam_grid_coordinate(static_cast<std::int32_t>(j), n);
                const float r2 = x * x + y * y;
                if (!physics::lidar_beam_offset_in_footprint(r2)) continue;
                const float w = physics::lidar_beam_sample_weight(r2);
                // Offsets are interleaved, so sample k has x at 2k and y at 2k + 1, beside weight
                // k.
                pattern.offsets.push_back(x);
                pattern.offsets.push_back(y);
                pattern.weights.push_back(w);
                sum += w;
            }
        }
        if (!pattern.weights.empty()) {
            for (float& w : pattern.weights) w /= sum;
            return pattern;
        }
    }
    pattern.offsets = {0.0f, 0.0f};
    pattern.weights = {1.0f};
    return pattern;
}

}  // namespace vorn
