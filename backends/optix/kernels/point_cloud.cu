// The LiDAR return product: one thread per pulse finds the returns of its
// smoothed waveform, within the kernel's reach of its active bins, and
// writes them into its own slots.
#include "backends/optix/kernels/lidar_stages.h"

#include "backends/optix/platform/launch.h"
#include "core/physics/lidar_waveform.h"

namespace vorn::optix::kernels {
namespace {

struct ExtractPeakSlots {
    const float* convolved;
    const std::int32_t* ranges;
    const float* origins;
    const float* directions;
    float* slots;
    std::int32_t* counts;
    std::int32_t num_bins, num_wavelengths, half_width;
    float min_range, range_resolution, peak_threshold;
    std::int32_t max_returns;
    VORN_HD void operator()(std::size_t item) const {
        const std::int64_t p = static_cast<std::int64_t>(item);
        const std::int32_t first = ranges[2 * p], last = ranges[2 * p + 1];
        if (last < first || max_returns < 1) {
            counts[p] = 0;
            return;
        }
        const std::int64_t nw = num_wavelengths;
        const float* pulse = convolved + p * num_bins * nw;
        // Outside the reach of the active bins the energy is 0: no return there.
        const std::int64_t lo = static_cast<std::int64_t>(first) - half_width;
        const std::int64_t end = static_cast<std::int64_t>(last) + half_width + 1;
        const float* o = origins + 3 * p;
        const float* d = directions + 3 * p;
        const std::int32_t count = physics::lidar_pulse_returns(pulse, num_bins, nw, o, d, p, min_range,
                                                                range_resolution, peak_threshold, max_returns, lo,
                                                                end, 0, nullptr);
        physics::lidar_pulse_returns(pulse, num_bins, nw, o, d, p, min_range, range_resolution, peak_threshold,
                                     count, lo, end, count, slots + p * max_returns * 8);
        counts[p] = count;
    }
};

}  // namespace

void launch_peak_slot_extraction(const float* convolved, const std::int32_t* active_ranges, const float* origins,
                                 const float* directions, float* slots, std::int32_t* counts,
                                 std::int32_t num_pulses, std::int32_t num_bins, std::int32_t num_wavelengths,
                                 std::int32_t half_width, float min_range, float range_resolution,
                                 float peak_threshold, std::int32_t max_returns_per_pulse) {
    if (num_pulses < 1) return;
    platform::launch_1d(static_cast<std::size_t>(num_pulses),
                        ExtractPeakSlots{convolved, active_ranges, origins, directions, slots, counts, num_bins,
                                         num_wavelengths, half_width, min_range, range_resolution, peak_threshold,
                                         max_returns_per_pulse},
                        "lidar return product launch");
}

}  // namespace vorn::optix::kernels
