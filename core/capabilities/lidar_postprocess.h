// The host-side LiDAR products that every module derives from what its
// transport recorded: the range axis of the waveforms, the Gaussian receiver
// kernel, the smoothing of raw waveforms with it, the discrete returns (peaks)
// found in the smoothed waveforms, and the widening of first-hit returns into
// the same 8-column point rows (see lidar_timeline.h for the columns).
//
// Waveforms are float32, pulse-major: the value of pulse p, bin k and
// wavelength w sits at (p * num_bins + k) * num_wavelengths + w.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorn {

// Return rows carry their pulse index as a float32, which is exact for every
// index below 2^24; longer runs are refused before they start.
inline constexpr std::int64_t kMaxLidarRunPulses = std::int64_t{1} << 24;

// Throws std::invalid_argument when num_pulses exceeds kMaxLidarRunPulses.
void check_lidar_pulse_count(std::int64_t num_pulses);

// Number of range bins of the window [min_range, max_range]:
// trunc((max - min) / resolution) + 1 in single precision. Throws
// std::invalid_argument when the resolution is not finite and positive or a
// bound is not finite, and std::length_error when max_range is below min_range
// or the window holds too many bins to index.
std::int32_t lidar_bin_count(float min_range, float max_range, float range_resolution);

// A zero-filled waveform of num_pulses x num_bins x num_wavelengths values.
// Throws std::length_error for a negative extent or a size that cannot be
// indexed.
std::vector<float> make_lidar_waveform(std::int64_t num_pulses, std::int64_t num_bins,
                                       std::int64_t num_wavelengths);

struct ReceiverKernel {
    float sigma = 0.0f;            // metres of range
    std::int32_t half_width = 0;   // h, bins
    std::vector<float> taps;       // 2h + 1 taps, tap i for bin offset i - h, summing to 1
};

// Throws std::invalid_argument when the pulse width or the resolution is not
// finite and positive, and std::length_error when the kernel would be too
// wide to index.
ReceiverKernel make_receiver_kernel(float pulse_fwhm_ns, float range_resolution);

// Replaces every pulse's waveform, per wavelength, by its convolution with the
// kernel (bins outside the range axis count as zero; pulses never mix).
// Statically scheduled over pulses from 1024 pulses on; the result does not
// depend on the thread count. Throws std::invalid_argument when the sizes do
// not match the waveform or the kernel is malformed.
void convolve_lidar_waveforms(std::vector<float>& waveform, std::int32_t num_pulses, std::int32_t num_bins,
                              std::int32_t num_wavelengths, const ReceiverKernel& kernel);

// One pulse's form of the above, for runs that smooth each pulse as soon as it
// is traced: `in` (num_bins x num_wavelengths) convolved into `out`, every
// value of which is written; the two must not overlap. Same values as the
// whole-waveform form.
void convolve_lidar_pulse(const float* in, float* out, std::int32_t num_bins, std::int32_t num_wavelengths,
                          const ReceiverKernel& kernel);

// The pulses' origins and unit directions, 3 floats per pulse each, with the
// number of floats the caller holds.
struct LidarPulseRays {
    const float* origins = nullptr;
    std::size_t origin_floats = 0;
    const float* directions = nullptr;
    std::size_t direction_floats = 0;
};

// Appends one point row per return: per pulse, the bins 1 .. num_bins - 2 whose
// wavelength-summed energy is strictly above both neighbours and the
// threshold, nearest first, at most max_returns_per_pulse of them; the row
// sits at the bin centre along the pulse. Rows come pulse by pulse in pulse
// order whatever the thread count. Nothing is appended when
// max_returns_per_pulse or num_pulses is below 1. Throws std::invalid_argument
// for sizes that do not match the buffers or too many pulses; `points` is then
// unchanged.
void extract_lidar_points(const std::vector<float>& waveform, const LidarPulseRays& rays, std::int32_t num_pulses,
                          std::int32_t num_bins, std::int32_t num_wavelengths, float min_range,
                          float range_resolution, float peak_threshold, std::int32_t max_returns_per_pulse,
                          std::vector<float>& points);

// One pulse's form of extract_lidar_points: appends the rows of pulse
// `pulse_index` (below 2^24, else std::invalid_argument) found in its smoothed
// waveform, with its origin and direction (3 floats each). The same rows as
// the whole-waveform form gives for that pulse.
void extract_lidar_pulse_points(const float* pulse_waveform, std::int32_t num_bins, std::int32_t num_wavelengths,
                                const float* origin, const float* direction, std::int64_t pulse_index,
                                float min_range, float range_resolution, float peak_threshold,
                                std::int32_t max_returns_per_pulse, std::vector<float>& points);

// Direct (first-hit) returns recorded as 6 floats each: x, y, z, intensity,
// pulse index, range.
inline constexpr std::size_t kLidarDirectReturnColumns = 6;

// Appends one point row per direct return, with return number 1 of 1; values
// are copied bit for bit. Throws std::invalid_argument for a negative count or
// a record buffer shorter than `count` records.
void decode_direct_lidar_returns(const float* records, std::size_t record_floats, std::int64_t count,
                                 std::vector<float>& points);

}  // namespace vorn
