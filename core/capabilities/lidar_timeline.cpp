/*
 * Joins LiDAR return rows to the emission times of their pulses and derives arrival times from the
 * measured range. Both public builders first check the buffers as a whole, then pass each row
 * through row_times, so the full listing and the summary accept and reject the same input. The
 * summary keeps only extremes and a hash and stores no times per row.
 */
#include "core/capabilities/lidar_timeline.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "core/physics/lidar_pulse.h"
#include "core/physics/splitmix64.h"

namespace vorn {
namespace {

// Copies the representation, so the hash sees exact bits: 0.0 and -0.0 count as different.
std::uint64_t bits_of(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

void check_rows(const float* rows, std::size_t float_count, const double* times, std::int64_t count) {
    // Runs first, so an empty timeline is refused even when there are no rows. A null row pointer
    // is accepted only with a float count of zero.
    validate_pulse_timeline(times, count);
    if (float_count % kLidarPointColumns != 0) {
        throw std::invalid_argument("transient timeline requires 8-column LiDAR return records");
    }
    if (float_count != 0 && rows == nullptr) {
        throw std::invalid_argument("transient timeline requires 8-column LiDAR return records");
    }
}

// Emission and arrival of one row. The pulse index is compared as a float
// before it is used, so no out-of-range value is ever converted.
void row_times(const float* row, const double* times, std::int64_t count, double& emission, double& arrival) {
    const double index = row[kLidarPointPulseIndexColumn];
    if (!std::isfinite(index)) throw std::runtime_error("native LiDAR return contains an invalid pulse_index");
    const double range = row[kLidarPointRangeColumn];
    if (!std::isfinite(range) || range < 0.0) {
        throw std::runtime_error("native LiDAR return contains an invalid range");
    }
    // Guards the array access below. With 100 pulses, 99 passes while 100, -1 and 3.5 are refused.
    if (index < 0.0 || index >= static_cast<double>(count) || index != std::trunc(index)) {
        throw std::runtime_error("native LiDAR return contains an invalid pulse_index");
    }
    emission = times[static_cast<std::int64_t>(index)];
    arrival = emission + physics::lidar_round_trip_seconds(range);
}

}  // namespace

void validate_pulse_timeline(const double* times, std::int64_t count) {
    if (count <= 0 || times == nullptr) {
        throw std::invalid_argument("transient timeline requires a non-empty pulse timeline");
    }
    for (std::int64_t i = 0; i < count; ++i) {
        if (!std::isfinite(times[i])) throw std::invalid_argument("transient pulse emission times must be finite");
    }
}

LidarReturnTimeline build_lidar_return_timeline(const float* rows, std::size_t float_count, const double* times,
                                                std::int64_t count) {
    check_rows(rows, float_count, times, count);
    const std::size_t n = float_count / kLidarPointColumns;
    LidarReturnTimeline timeline;
    timeline.emission_times.resize(n);
    timeline.arrival_times.resize(n);
    for (std::size_t r = 0; r < n; ++r) {
        row_times(rows + r * kLidarPointColumns, times, count, timeline.emission_times[r], timeline.arrival_times[r]);
    }
    return timeline;
}

LidarReturnTimelineSummary summarize_lidar_return_timeline(const float* rows, std::size_t float_count,
                                                           const double* times, std::int64_t count) {
    check_rows(rows, float_count, times, count);
    const std::size_t n = float_count / kLidarPointColumns;
    LidarReturnTimelineSummary s;
    s.num_returns = n;
    // Returns before the infinities are set, which keeps the extremes at zero for an empty input.
    if (n == 0) return s;
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Starting values that the first row replaces, since row_times yields finite emission times.
    s.min_emission_seconds = inf;
    s.max_emission_seconds = -inf;
    s.min_arrival_seconds = inf;
    s.max_arrival_seconds = -inf;
    for (std::size_t r = 0; r < n; ++r) {
        double emission = 0.0;
        double arrival = 0.0;
        row_times(rows + r * kLidarPointColumns, times, count, emission, arrival);
        if (emission < s.min_emission_seconds) s.min_emission_seconds = emission;
        if (emission > s.max_emission_seconds) s.max_emission_seconds = emission;
        if (arrival < s.min_arrival_seconds) s.min_arrival_seconds = arrival;
        if (arrival > s.max_arrival_seconds) s.max_arrival_seconds = arrival;
        // XOR makes the result independent of row order. Arrival is mixed once before emission
        // joins it, so the two times do not play interchangeable roles in the hash.
        s.identity_xor ^= physics::splitmix64_mix(physics::splitmix64_mix(bits_of(arrival)) ^ bits_of(emission));
    }
    return s;
}

}  // namespace vorn
