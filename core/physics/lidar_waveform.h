// The per-pulse steps of LiDAR waveform processing, one value or one pulse at
// a time, so that the host post-processing and the device kernels smooth raw
// waveforms and pick returns with the same arithmetic in the same order.
//
// A pulse's waveform is num_bins x num_wavelengths float32 values, bin-major.
#pragma once

#include <stdint.h>

#include "core/physics/hd.h"
#include "core/physics/lidar_pulse.h"

namespace vorn::physics {

// Wavelength-summed energy of bin k, summed in wavelength order.
VORN_HD inline float lidar_bin_energy(const float* pulse, int64_t k, int64_t num_wavelengths) {
    const float* v = pulse + k * num_wavelengths;
    float e = 0.0f;
    for (int64_t w = 0; w < num_wavelengths; ++w) e += v[w];
    return e;
}

// The first and last bin holding a non-zero value of any wavelength; a pulse
// without one gets first = num_bins and last = -1.
struct LidarActiveBins {
    int32_t first;
    int32_t last;
};

VORN_HD inline LidarActiveBins lidar_active_bins(const float* pulse, int32_t num_bins, int32_t num_wavelengths) {
    LidarActiveBins a{num_bins, -1};
    const int64_t nw = num_wavelengths;
    if (num_bins < 1 || nw < 1) return a;
    const int64_t values = static_cast<int64_t>(num_bins) * nw;
    int64_t first = 0;
    while (first < values && pulse[first] == 0.0f) ++first;
    if (first == values) return a;
    int64_t last = values - 1;
    while (pulse[last] == 0.0f) --last;
    a.first = static_cast<int32_t>(first / nw);
    a.last = static_cast<int32_t>(last / nw);
    return a;
}

// Whether bin j of a pulse with these active bins can differ from zero after
// smoothing with a kernel of half width h: it lies within h of an active bin.
VORN_HD inline bool lidar_bin_in_smoothed_span(int32_t j, LidarActiveBins a, int32_t half_width, int32_t num_bins) {
    if (a.first > a.last) return false;
    const int64_t lo = static_cast<int64_t>(a.first) - half_width;
    const int64_t hi = static_cast<int64_t>(a.last) + half_width;
    return j >= (lo > 0 ? lo : 0) && j <= (hi < num_bins - 1 ? hi : num_bins - 1);
}

// Value (bin j, wavelength w) of the pulse smoothed with the 2h + 1 taps;
// bins outside the range axis count as zero. Taps are added in increasing
// bin order.
VORN_HD inline float lidar_smoothed_value(const float* pulse, int64_t j, int64_t w, int64_t num_bins,
                                          int64_t num_wavelengths, const float* taps, int64_t half_width) {
    const int64_t t0 = -half_width > -j ? -half_width : -j;
    const int64_t t1 = half_width < num_bins - 1 - j ? half_width : num_bins - 1 - j;
    float s = 0.0f;
    for (int64_t t = t0; t <= t1; ++t) s += pulse[(j + t) * num_wavelengths + w] * taps[t + half_width];
    return s;
}

// The first return bin at or after k and before `end` (1 <= k, end <= num_bins
// - 1): a bin whose energy is strictly above both neighbours and the
// threshold, so a NaN and a plateau never qualify. -1 when there is none.
VORN_HD inline int64_t lidar_next_peak(const float* pulse, int64_t num_wavelengths, float threshold, int64_t k,
                                       int64_t end, float& energy) {
    if (k < 1 || k >= end) return -1;
    float before = lidar_bin_energy(pulse, k - 1, num_wavelengths);
    float here = lidar_bin_energy(pulse, k, num_wavelengths);
    for (; k < end; ++k) {
        const float after = lidar_bin_energy(pulse, k + 1, num_wavelengths);
        if (here > before && here > after && here > threshold) {
            energy = here;
            return k;
        }
        before = here;
        here = after;
    }
    return -1;
}

// The return rows of one smoothed pulse: the first `limit` peaks, nearest
// first, each as an 8-float point row (x, y, z at the bin centre along the
// pulse, energy, return number, number of returns, range, pulse index) from
// `rows` on, when `rows` is not null. Scans bins [first, end) of the pulse
// (the caller may narrow them to where the energy can be non-zero). Returns
// the number of peaks written (or, with null rows, found up to `limit`).
VORN_HD inline int32_t lidar_pulse_returns(const float* pulse, int64_t num_bins, int64_t num_wavelengths,
                                           const float* origin, const float* direction, int64_t pulse_index,
                                           float min_range, float range_resolution, float threshold, int32_t limit,
                                           int64_t first, int64_t end, int32_t count, float* rows) {
    if (first < 1) first = 1;
    if (end > num_bins - 1) end = num_bins - 1;
    int32_t found = 0;
    float energy = 0.0f;
    for (int64_t k = first; found < limit;) {
        const int64_t peak = lidar_next_peak(pulse, num_wavelengths, threshold, k, end, energy);
        if (peak < 0) break;
        if (rows != nullptr) {
            const float range = lidar_bin_centre_range(static_cast<int32_t>(peak), min_range, range_resolution);
            float* row = rows + static_cast<int64_t>(found) * 8;
            row[0] = range * direction[0] + origin[0];
            row[1] = range * direction[1] + origin[1];
            row[2] = range * direction[2] + origin[2];
            row[3] = energy;
            row[4] = static_cast<float>(found + 1);
            row[5] = static_cast<float>(count);
            row[6] = range;
            // Exact: pulse indices stay below 2^24.
            row[7] = static_cast<float>(pulse_index);
        }
        ++found;
        k = peak + 1;
    }
    return found;
}

}  // namespace vorn::physics
