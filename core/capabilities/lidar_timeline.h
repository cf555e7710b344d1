// Time-resolved view of LiDAR returns: emission and arrival time of every
// return row and an order-independent summary of them, plus the small event
// vocabulary of the time-resolved active integrator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorn {

// Columns of a return row (8 floats): x, y, z, intensity, return number,
// number of returns, range in metres, pulse index.
inline constexpr std::size_t kLidarPointColumns = 8;
inline constexpr std::size_t kLidarPointRangeColumn = 6;
inline constexpr std::size_t kLidarPointPulseIndexColumn = 7;

struct LidarReturnTimeline {
    std::vector<double> emission_times;
    std::vector<double> arrival_times;
};

// All zero when there are no returns.
struct LidarReturnTimelineSummary {
    std::uint64_t num_returns = 0;
    double min_emission_seconds = 0.0;
    double max_emission_seconds = 0.0;
    double min_arrival_seconds = 0.0;
    double max_arrival_seconds = 0.0;
    std::uint64_t identity_xor = 0;
};

// Event codes.
inline constexpr int kLidarTraceMiss = 0;
inline constexpr int kLidarTraceMediumBoundary = 1;
inline constexpr int kLidarTraceSurface = 2;
inline constexpr int kLidarSurfaceRejected = 0;
inline constexpr int kLidarSurfaceGrazing = 2;
inline constexpr int kLidarSurfaceReturn = 3;
inline constexpr int kLidarVolumeNoMedium = 0;
inline constexpr int kLidarVolumeNoExtinction = 2;
inline constexpr int kLidarVolumeNoContribution = 3;
inline constexpr int kLidarVolumeReturn = 4;

inline int classify_lidar_trace_event(bool hit, bool hit_is_medium_boundary) {
    return hit ? (hit_is_medium_boundary ? kLidarTraceMediumBoundary : kLidarTraceSurface) : kLidarTraceMiss;
}

// A NaN cosine, extinction or contribution never counts as a return.
inline int classify_lidar_surface_event(bool range_accepted, float absolute_incidence_cosine) {
    if (!range_accepted) return kLidarSurfaceRejected;
    return absolute_incidence_cosine >= 1e-6f ? kLidarSurfaceReturn : kLidarSurfaceGrazing;
}

inline int classify_lidar_volume_event(bool has_active_medium, float directional_extinction, float contribution) {
    if (!has_active_medium) return kLidarVolumeNoMedium;
    if (!(directional_extinction > 0.0f)) return kLidarVolumeNoExtinction;
    return contribution > 0.0f ? kLidarVolumeReturn : kLidarVolumeNoContribution;
}

// The pulse timeline a LiDAR run starts from: at least one time, all finite.
// Throws std::invalid_argument.
void validate_pulse_timeline(const double* times, std::int64_t count);

// `rows` holds `float_count` floats, 8 per return. Bad timelines and row
// buffers throw std::invalid_argument; a return whose range or pulse index is
// unusable throws std::runtime_error.
LidarReturnTimeline build_lidar_return_timeline(const float* rows, std::size_t float_count, const double* times,
                                                std::int64_t count);
LidarReturnTimelineSummary summarize_lidar_return_timeline(const float* rows, std::size_t float_count,
                                                           const double* times, std::int64_t count);

}  // namespace vorn
