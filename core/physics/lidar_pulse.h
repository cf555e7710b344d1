// The laser pulse as the receiver sees it: the Gaussian receiver kernel that
// a pulse of given full width at half maximum leaves on a range axis, the
// range bins of a waveform and the round-trip time of an echo. Single
// precision except the times, so that host and device code bin and smooth
// alike. Every float-to-integer conversion here is range-checked first;
// refusals come back as -1, never as undefined behaviour.
#pragma once

#include <math.h>

#include <cstdint>

#include "core/physics/constants.h"
#include "core/physics/hd.h"
#include "core/physics/lidar_echo.h"

namespace vorn::physics {

// Light travels this far in one nanosecond.
inline constexpr float kMetresPerNanosecond = 0.29979247f;

// Standard deviation, in metres of range, of a Gaussian pulse with the given
// full width at half maximum in nanoseconds: the width in time becomes travel
// distance, halved because range is one way, and FWHM = 2 sqrt(2 ln 2) sigma.
VORN_HD inline float lidar_pulse_sigma_m(float pulse_fwhm_ns) {
    const float ln2 = logf(2.0f);
    const float root = sqrtf(ln2 + ln2);
    return ((pulse_fwhm_ns * kMetresPerNanosecond) * 0.5f) / (root + root);
}


// Half width h (bins) of the receiver kernel: 1 + trunc(3 sigma / resolution),
// so the taps reach past three standard deviations. -1 when sigma or the
// resolution is not finite and positive, or when h exceeds 1e9 + 1 (the 2h + 1
// taps must still count in 32 bits).
VORN_HD inline std::int32_t lidar_receiver_half_width(float sigma, float range_resolution) {
    if (!(sigma > 0.0f) || !(range_resolution > 0.0f) || !isfinite(sigma) || !isfinite(range_resolution)) return -1;
    const float q = (sigma * -3.0f) / range_resolution;
    if (!(q > -1.0e9f)) return -1;
    return 1 - static_cast<std::int32_t>(q);
}

// Unnormalised receiver tap `offset` bins away from the centre: the Gaussian
// exp(-x^2 / (2 sigma^2)) at x = offset x resolution.
VORN_HD inline float lidar_receiver_tap(std::int32_t offset, float range_resolution, float sigma) {
    const float x = static_cast<float>(offset) * range_resolution;
    return expf(((x * -0.5f) * x) / (sigma * sigma));
}

// lidar_bin_centre_range and lidar_range_bin are shared with the shaders
// (core/physics/subset/lidar_echo.glsl).

// How many bins have their centre below `range` (0 .. num_bins): the bins
// whose centres lie in [a, b) are those from lidar_bins_centred_below(a) up
// to, not including, lidar_bins_centred_below(b). A NaN range counts none.
VORN_HD inline std::int32_t lidar_bins_centred_below(float range, float min_range, float range_resolution,
                                                     std::int32_t num_bins) {
    const float c = ceilf((range - min_range) / range_resolution - 0.5f);
    if (!(c > 0.0f)) return 0;
    if (!(static_cast<double>(c) < static_cast<double>(num_bins))) return num_bins < 0 ? 0 : num_bins;
    return static_cast<std::int32_t>(c);
}

// lidar_bin_coordinate, lidar_bin_span_first, lidar_bin_span_end and
// lidar_bin_overlap_fraction are shared with the shaders (core/physics/subset/lidar_echo.glsl).

// Time from emission to the arrival of an echo from `range` metres away, out
// and back, in seconds.
VORN_HD inline double lidar_round_trip_seconds(double range) { return (2.0 * range) / kSpeedOfLightMetresPerSecond; }

}  // namespace vorn::physics
