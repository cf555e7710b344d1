// The LiDAR receiver response: the active bins of every pulse, then one
// thread per (pulse, bin) smoothing the bins the kernel reaches from them.
#include "backends/optix/kernels/lidar_stages.h"

#include "backends/optix/platform/launch.h"
#include "core/physics/lidar_waveform.h"

namespace vorn::optix::kernels {
namespace {

struct FindActiveRanges {
    const float* raw;
    std::int32_t* ranges;
    std::int32_t num_bins, num_wavelengths;
    VORN_HD void operator()(std::size_t p) const {
        const std::int64_t stride = static_cast<std::int64_t>(num_bins) * num_wavelengths;
        const physics::LidarActiveBins a =
            physics::lidar_active_bins(raw + static_cast<std::int64_t>(p) * stride, num_bins, num_wavelengths);
        ranges[2 * p] = a.first;
        ranges[2 * p + 1] = a.last;
    }
};

struct ConvolveActiveWaveform {
    const float* raw;
    float* convolved;
    const float* taps;
    const std::int32_t* ranges;
    std::int32_t num_bins, num_wavelengths, half_width;
    VORN_HD void operator()(std::size_t item) const {
        const std::int64_t p = static_cast<std::int64_t>(item) / num_bins;
        const std::int32_t j = static_cast<std::int32_t>(static_cast<std::int64_t>(item) - p * num_bins);
        const physics::LidarActiveBins a{ranges[2 * p], ranges[2 * p + 1]};
        if (!physics::lidar_bin_in_smoothed_span(j, a, half_width, num_bins)) return;
        const std::int64_t nw = num_wavelengths;
        const float* pulse = raw + p * num_bins * nw;
        float* out = convolved + p * num_bins * nw;
        for (std::int64_t w = 0; w < nw; ++w) {
            out[j * nw + w] = physics::lidar_smoothed_value(pulse, j, w, num_bins, nw, taps, half_width);
        }
    }
};

}  // namespace

void launch_receiver_response(const float* raw, float* convolved, const float* taps, std::int32_t* active_ranges,
                              std::int32_t num_pulses, std::int32_t num_bins, std::int32_t num_wavelengths,
                              std::int32_t half_width) {
    if (num_pulses < 1) return;
    platform::launch_1d(static_cast<std::size_t>(num_pulses),
                        FindActiveRanges{raw, active_ranges, num_bins, num_wavelengths},
                        "lidar receiver response launch");
    if (num_bins < 1 || num_wavelengths < 1) return;
    platform::launch_1d(static_cast<std::size_t>(num_pulses) * static_cast<std::size_t>(num_bins),
                        ConvolveActiveWaveform{raw, convolved, taps, active_ranges, num_bins, num_wavelengths,
                                               half_width},
                        "lidar receiver response launch");
}

}  // namespace vorn::optix::kernels
