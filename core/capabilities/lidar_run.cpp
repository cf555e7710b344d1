/*
 * Checks a LiDAR run's settings, pulse buffers and memory demand, and throws with a message that
 * names the offending value. The checks keep no state, and some pass over what others report:
 * check_lidar_range_window ignores non-finite or disordered bounds, and check_lidar_pulse_rays
 * ignores buffers of the wrong size. check_lidar_pulses covers counts, sizes and the timeline but
 * not the ray values, so full validation of the pulses takes both functions.
 */
#include "core/capabilities/lidar_run.h"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/capabilities/lidar_postprocess.h"
#include "core/capabilities/memory_limit.h"
#include "core/physics/lidar_pulse.h"

namespace vorn {

namespace {

bool holds_three_per_pulse(std::size_t floats, const float* data, std::int64_t num_pulses) {
    // The match is exact, so a longer buffer is refused too, while null is accepted for zero
    // pulses. Callers rule out negative counts first, as those would wrap in the cast.
    const std::uint64_t wanted = 3 * static_cast<std::uint64_t>(num_pulses);
    return floats == wanted && (wanted == 0 || data != nullptr);
}

// A bound to suggest: `value` rounded up (or down) at four significant
// digits, so that the number the message shows passes the check itself.
double rounded_bound(double value, bool up) {
    if (!(value > 0.0) || !std::isfinite(value)) return value;
    // The scale leaves four digits before the decimal point: 0.0123456 gives a scale of 1e-5 and
    // 1234.56, which rounds up to 0.01235.
    const double scale = std::pow(10.0, std::floor(std::log10(value)) - 3.0);
    return (up ? std::ceil(value / scale) : std::floor(value / scale)) * scale;
}

}  // namespace

void check_lidar_range_window(const LidarSettings& s) {
    const float lo = s.min_range, hi = s.max_range, step = s.range_resolution;
    if (std::isfinite(lo) && lo < 0.0f) {
        std::ostringstream text;
        text << "min_range = " << lo << " m is negative; ranges are measured from the pulse's origin, so "
             << "min_range must be >= 0";
        throw std::invalid_argument(text.str());
    }
    // These cases are left to other checks; what follows can rely on finite bounds, hi above lo
    // and a positive step.
    if (!std::isfinite(lo) || !std::isfinite(hi) || !(hi > lo) || !std::isfinite(step) || !(step > 0.0f)) return;
    constexpr float kBins = static_cast<float>(kMaxLidarRangeBins);
    // As lidar_bin_count counts them: trunc(q) + 1 bins, q in float32.
    const float q = (hi - lo) / step;
    // q below 4194304 means at most 4194304 bins after truncation and the +1. The negation also
    // refuses a q that overflowed to infinity.
    if (!(q < kBins)) {
        std::ostringstream text;
        // For 0 to 100 m at 0.00001 m, q is about 10,000,000, yet 0.15 m bins would fit, so the
        // message blames the resolution and suggests 100 / 4194303 rounded up, 2.385e-05 m.
        const double span = static_cast<double>(hi) - lo;
        const float bins = q + 1.0f;
        // The window alone is too long when even the default bins of 0.15 m
        // would not fit it; else the resolution is too fine for it.
        if (!(static_cast<float>(span / LidarSettings{}.range_resolution) < kBins)) {
            text << "max_range - min_range = " << span << " m holds " << bins << " range bins at range_resolution "
                 << step << " m, more than the limit of " << kMaxLidarRangeBins
                 << " per pulse; narrow the range window [min_range, max_range] = [" << lo << ", " << hi
                 << "] m to at most " << rounded_bound(static_cast<double>(step) * (kBins - 1.0f), false)
                 << " m at this resolution";
        } else {
            text << "range_resolution = " << step << " m makes the range window [" << lo << ", " << hi
                 << "] m hold " << bins << " range bins, more than the limit of " << kMaxLidarRangeBins
                 << " per pulse; use range_resolution >= " << rounded_bound(span / (kBins - 1.0f), true)
                 << " m for this window";
        }
        throw std::invalid_argument(text.str());
    }
    // Direct mode smooths nothing, so the kernel limit does not apply to it.
    if (s.direct_mode || !std::isfinite(s.pulse_fwhm_ns) || !(s.pulse_fwhm_ns > 0.0f)) return;
    const float sigma = physics::lidar_pulse_sigma_m(s.pulse_fwhm_ns);
    const std::int32_t h = physics::lidar_receiver_half_width(sigma, step);
    // A negative h means the width could not be counted, so it is refused as well and printed as
    // "over 10^9".
    if (h >= 0 && h <= kMaxLidarReceiverHalfWidth) return;
    std::ostringstream text;
    text << "range_resolution = " << step << " m is too fine for pulse_fwhm_ns = " << s.pulse_fwhm_ns
         << " ns: the receiver kernel would reach ";
    if (h >= 0) {
        text << h;
    } else {
        text << "over 10^9";
    }
    // The suggested step spreads three sigma over 4095 bins, one below the limit, and is rounded
    // up to leave room for float rounding.
    text << " range bins either side of an echo, more than the limit of " << kMaxLidarReceiverHalfWidth
         << ": bins that fine resolve nothing more of the pulse, whose smoothed peak flattens into equal float32 "
            "values; use range_resolution >= "
         << rounded_bound(3.0 * sigma / (kMaxLidarReceiverHalfWidth - 1), true) << " m";
    throw std::invalid_argument(text.str());
}

void check_lidar_pulses(const LidarPulses& pulses, const char* runner) {
    if (pulses.times == nullptr) throw std::invalid_argument(std::string(runner) + " LiDAR requires a pulse timeline");
    // The ternary keeps a negative count from wrapping in the cast; the second test then refuses
    // it even when time_count is 0.
    if (pulses.time_count != static_cast<std::uint64_t>(pulses.num_pulses < 0 ? 0 : pulses.num_pulses) ||
        pulses.num_pulses < 0) {
        throw std::invalid_argument("pulse_times must have num_pulses values");
    }
    check_lidar_pulse_count(pulses.num_pulses);
    if (!holds_three_per_pulse(pulses.origin_floats, pulses.origins, pulses.num_pulses)) {
        throw std::invalid_argument("pulse_origins must have 3 x num_pulses values");
    }
    if (!holds_three_per_pulse(pulses.direction_floats, pulses.directions, pulses.num_pulses)) {
        throw std::invalid_argument("pulse_directions must have 3 x num_pulses values");
    }
    // Runs last, because only now is `times` known to hold num_pulses values.
    validate_pulse_timeline(pulses.times, pulses.num_pulses);
}

bool is_finite_unit_direction(const float* direction) {
    // Squares of large float32 values overflow single precision but fit in double. A NaN component
    // makes the length NaN, which isfinite rejects.
    const double dx = direction[0], dy = direction[1], dz = direction[2];
    const double length = std::sqrt(dx * dx + dy * dy + dz * dz);
    return std::isfinite(length) && length > 0.0 && std::fabs(length - 1.0) <= 2.2e-5;
}

void check_lidar_pulse_rays(const LidarPulses& pulses) {
    if (pulses.num_pulses <= 0 || !holds_three_per_pulse(pulses.origin_floats, pulses.origins, pulses.num_pulses) ||
        !holds_three_per_pulse(pulses.direction_floats, pulses.directions, pulses.num_pulses)) {
        return;
    }
    // Origins are all checked before any direction, so a bad origin in pulse 9 is reported ahead
    // of a bad direction in pulse 2.
    for (std::int64_t p = 0; p < pulses.num_pulses; ++p) {
        const float* o = pulses.origins + 3 * p;
        if (!(std::isfinite(o[0]) && std::isfinite(o[1]) && std::isfinite(o[2]))) {
            throw std::invalid_argument("pulse_origins must be finite (pulse " + std::to_string(p) + " is not)");
        }
    }
    for (std::int64_t p = 0; p < pulses.num_pulses; ++p) {
        if (!is_finite_unit_direction(pulses.directions + 3 * p)) {
            throw std::invalid_argument("pulse_directions must be finite unit vectors (length within 2.2e-5 of 1; "
                                        "pulse " + std::to_string(p) + " is not)");
        }
    }
}

void check_lidar_beam_half_angle(float beam_half_angle_rad) {
    constexpr double kHalfPi = 1.5707963267948966;
    // The float32 nearest to pi/2 lies slightly above it and is refused, but the 1e-6 margin below
    // keeps it from being taken for degrees. A value of 30 does get the hint, with 0.523599 rad.
    const double a = beam_half_angle_rad;
    if (std::isfinite(a) && a >= 0.0 && a < kHalfPi) return;
    std::ostringstream text;
    text << "beam_half_angle_rad = " << a << " is outside [0, pi/2): the beam's half angle is in radians";
    // Past a right angle by more than float rounding, and no more than one: degrees.
    if (a > kHalfPi + 1e-6 && a <= 90.0)
        text << " (" << a << " degrees would be " << a * (kHalfPi / 90.0) << " rad)";
    throw std::invalid_argument(text.str());
}

void check_lidar_run_memory(std::int64_t num_pulses, std::int32_t num_bins, std::int32_t num_wavelengths,
                            std::uint64_t waveform_copies, std::uint64_t working_floats) {
    // Negative extents count as zero, so they need no memory here and are not reported by this
    // check.
    const auto extent = [](std::int64_t v) { return static_cast<std::uint64_t>(v < 0 ? 0 : v); };
    // Saturation keeps an oversized product at the maximum instead of wrapping to a small number
    // that would pass.
    const std::uint64_t waveform_floats = saturating_product(
        {extent(num_pulses), extent(num_bins), extent(num_wavelengths), waveform_copies});
    // For example, 1,000,000 pulses x 667 bins x 1 wavelength x 2 copies is 1,334,000,000 floats,
    // or 5,336,000,000 bytes before the working floats.
    const std::uint64_t bytes = saturating_product({saturating_sum({waveform_floats, working_floats}), sizeof(float)});
    check_memory_limit(bytes, physical_memory_bytes(), "LiDAR run");
}

}  // namespace vorn
