// LiDAR survey compilation: a survey declaration (scene extent, scanner,
// platform and its legs) becomes the pulses a LiDAR simulation fires, each with
// an origin, a unit direction and an emission time. Mobile platforms sweep a
// scan line across the track of their waypoint segments; a tripod covers an
// azimuth-by-zenith grid from each scan position.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorn {

enum class LidarPlatformKind : std::uint8_t { aircraft = 0, uav = 1, tripod = 2, vehicle = 3 };

struct SurveyWaypoint {
    double x = 0.0;
    double y = 0.0;
    bool has_z = false;
    double z = 0.0;
    bool active = true;
};

struct SurveyScanPosition {
    double x = 0.0;
    double y = 0.0;
    bool has_z = false;
    double z = 0.0;
    double azimuth_min = 0.0;  // degrees
    double azimuth_max = 0.0;
    double zenith_min = 0.0;
    double zenith_max = 0.0;
};

struct LidarSurveyDeclaration {
    double scene_width = 0.0;
    double scene_depth = 0.0;
    double pulse_rate = 0.0;  // pulses per second
    double scan_freq = 0.0;   // scan lines per second
    double scan_angle = 0.0;  // half width of the cross-track sweep, degrees
    std::string optics;       // "rotating", or any other text for the oscillating sweep
    bool has_angular_resolution = false;
    double angular_resolution = 0.0;  // degrees
    LidarPlatformKind platform_kind = LidarPlatformKind::aircraft;
    double altitude = 0.0;
    double height = 0.0;
    double speed = 0.0;
    std::vector<SurveyWaypoint> waypoints;
    std::vector<SurveyScanPosition> scan_positions;
};

struct LidarSurveyPulse {
    float origin[3];
    float direction[3];
    double emission_time;
};

// Downstream, a return row carries its pulse index as a float32, which holds
// every integer up to 2^24 exactly; a survey never produces more pulses.
inline constexpr std::uint64_t kMaxLidarSurveyPulses = std::uint64_t{1} << 24;

// The pulses in generation order (a pulse's position is its pulse index).
// Every failure throws std::invalid_argument.
std::vector<LidarSurveyPulse> compile_lidar_survey(const LidarSurveyDeclaration& declaration);

// The angles min + j * step (degrees) for j = 0, 1, ... while below max, each
// computed afresh. Throws std::invalid_argument for a step that is not finite
// and positive, or bounds that are not finite. The count stops at `cap`: a
// result equal to cap means at least cap angles.
std::uint64_t angular_sample_count(double min, double max, double step, std::uint64_t cap);
std::vector<double> angular_sample_range(double min, double step, std::uint64_t count);

}  // namespace vorn
