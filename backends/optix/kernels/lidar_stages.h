// The two kernel stages that turn the LiDAR launch's raw waveforms into the
// run's products: the receiver response (the raw waveform of every pulse
// smoothed with the receiver kernel) and the return product (up to
// max_returns_per_pulse return records per pulse). The per-pulse arithmetic
// is core/physics/lidar_waveform.h, the CPU module's, so both modules give
// the same waveforms and returns. Failures raise "CUDA: <label> - <error>".
#pragma once

#include <cstdint>

namespace vorn::optix::kernels {

// Waveforms are float32 [pulse][bin][wavelength]; active ranges are two
// int32 per pulse (first and last bin holding a non-zero raw value, or
// num_bins and -1). `convolved` must be zero on entry: only the bins within
// the kernel's reach of an active bin are written.
void launch_receiver_response(const float* raw, float* convolved, const float* taps, std::int32_t* active_ranges,
                              std::int32_t num_pulses, std::int32_t num_bins, std::int32_t num_wavelengths,
                              std::int32_t half_width);

// Slot r of pulse p (record p x max_returns + r, 8 float32) receives the
// r-th return of the pulse, nearest first; counts[p] the number of returns
// (0 for max_returns below 1). Origins and unit directions: 3 float32 per pulse.
void launch_peak_slot_extraction(const float* convolved, const std::int32_t* active_ranges, const float* origins,
                                 const float* directions, float* slots, std::int32_t* counts,
                                 std::int32_t num_pulses, std::int32_t num_bins, std::int32_t num_wavelengths,
                                 std::int32_t half_width, float min_range, float range_resolution,
                                 float peak_threshold, std::int32_t max_returns_per_pulse);

}  // namespace vorn::optix::kernels
