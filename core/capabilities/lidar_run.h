// What a LiDAR run of any module takes and gives: the pulses (origins, unit
// directions, emission times), the sensor settings, and the result the
// Python shell publishes (waveforms, return rows, their timeline, the
// execution record).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/capabilities/execution_record.h"
#include "core/capabilities/lidar_timeline.h"

namespace vorn {

// The caller's buffers with the number of values each holds.
struct LidarPulses {
    const float* origins = nullptr;     // x, y, z per pulse
    std::size_t origin_floats = 0;
    const float* directions = nullptr;  // unit x, y, z per pulse
    std::size_t direction_floats = 0;
    const double* times = nullptr;      // emission time per pulse, seconds; null when absent
    std::size_t time_count = 0;
    std::int64_t num_pulses = 0;
};

// Sensor settings, with the defaults of the Python functions.
struct LidarSettings {
    float beam_half_angle_rad = 0.0005f;
    std::int32_t beam_samples_per_dim = 10;
    float pulse_energy = 1.0f;
    float sensor_area = 0.1f;
    float range_resolution = 0.15f;
    float min_range = 0.0f;
    float max_range = 100.0f;
    std::int32_t num_wavelengths = 1;
    float pulse_fwhm_ns = 4.0f;
    float peak_threshold = 1e-8f;
    std::int32_t max_returns_per_pulse = 5;
    bool direct_mode = false;
};

struct LidarResult {
    std::vector<float> waveform;  // num_pulses x num_bins x num_wavelengths, zeros in direct mode
    std::vector<float> points;    // 8 floats per return row
    LidarReturnTimelineSummary timeline;
    std::int64_t num_pulses = 0;
    std::int32_t num_bins = 0;
    std::int32_t num_wavelengths = 0;
    std::int32_t num_returns = 0;
    ExecutionRecord execution;
    // Transport error bits of a run the transport could not finish; the
    // waveform, points and timeline are then not to be used.
    std::uint32_t native_error_flags = 0;
};

// The checks every run makes of its pulses before anything is read:
// pulse_times present ("Embree LiDAR requires a pulse timeline" names the
// CPU run; `runner` is its word), at most 2^24 pulses, 3 x num_pulses origin
// and direction values, and a non-empty, finite timeline. Throws
// std::invalid_argument.
void check_lidar_pulses(const LidarPulses& pulses, const char* runner);

// A pulse direction is a unit vector: its length, computed in double from the
// float32 components, finite and within 2.2e-5 of 1.
bool is_finite_unit_direction(const float* direction);

// The values every module takes from the caller: finite origins and finite
// unit directions (a return lies at origin + range x direction, so a longer
// direction would place it past the range). Checked only when both arrays
// hold 3 x num_pulses values; each run refuses other sizes in its own words.
// Throws std::invalid_argument naming the argument and the first bad pulse.
void check_lidar_pulse_rays(const LidarPulses& pulses);

// The beam's half angle is a cone half angle in radians: finite, >= 0 and
// below pi/2 (at pi/2 the cone is a half space and tan() of it is no spread
// at all). A value past that is most often degrees given by mistake (30 for
// 0.5236), so the refusal names the unit. Throws std::invalid_argument.
void check_lidar_beam_half_angle(float beam_half_angle_rad);

// The most range bins one pulse's waveform holds, per wavelength: 16 MiB of
// float32. A range window past it, or a resolution that makes one, is
// refused before anything is allocated (a waveform of billions of bins per
// pulse is most often a sign or unit mistake, and runs until memory ends).
inline constexpr std::int64_t kMaxLidarRangeBins = std::int64_t{1} << 22;

// The widest receiver kernel a waveform run smooths with, as its half width
// in range bins (its 2h + 1 taps span kMaxLidarReceiverHalfWidth on either
// side). Bins far finer than the pulse resolve nothing more of it: past a
// half width of about 10,000 neighbouring bins of the smoothed pulse round to
// the same float32 and its peak is lost, and the smoothing costs the square
// of the width per echo.
inline constexpr std::int32_t kMaxLidarReceiverHalfWidth = 4096;

// The range window every module checks before anything is allocated:
// min_range >= 0 (ranges are measured from the pulse's origin), at most
// kMaxLidarRangeBins bins in [min_range, max_range], and, in waveform mode,
// a receiver kernel of at most kMaxLidarReceiverHalfWidth bins either side.
// Throws std::invalid_argument naming the parameter to change, its value and
// the limit. Values other checks refuse in their own words (a resolution
// that is not finite and positive, bounds that are not finite or out of
// order, a pulse width that is not finite and positive) pass here.
void check_lidar_range_window(const LidarSettings& settings);

// Refuses (MemoryLimitExceeded, MemoryError in Python) a run whose
// `waveform_copies` buffers of num_pulses x num_bins x num_wavelengths
// float32 values and `working_floats` further float32 values would exceed
// the machine's physical memory, before any of them is allocated.
void check_lidar_run_memory(std::int64_t num_pulses, std::int32_t num_bins, std::int32_t num_wavelengths,
                            std::uint64_t waveform_copies, std::uint64_t working_floats);

}  // namespace vorn
