/*
 * Works in two passes for both platform kinds: plan every leg or scan position and count its
 * pulses, then reserve exactly that many and generate them. The running count is checked against
 * the pulse cap during planning, so an oversized survey is refused before its pulse list is
 * allocated. compile_lidar_survey must check the rates first, because the planners divide by them
 * without testing them again. Scan angle, altitude and height are not tested up front; a
 * non-finite one that reaches a pulse is caught by the final pass over the finished list.
 */
#include "core/capabilities/lidar_survey.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/capabilities/lidar_run.h"
#include "core/physics/constants.h"

namespace vorn {
namespace {

using physics::kPiDouble;
constexpr double kDegree = kPiDouble / 180.0;
// 2^31 - 1, which a double holds exactly, so any value that passes a <= test against it still fits
// after truncation.
constexpr double kInt32Max = 2147483647.0;

[[noreturn]] void fail(const char* message) { throw std::invalid_argument(message); }

void require_finite(double value, const char* message) {
    if (!std::isfinite(value)) fail(message);
}

// trunc(pulse_rate / scan_freq), refused when it does not fit the 32-bit count
// it becomes (the rates themselves are finite and positive here).
std::int32_t pulses_per_line(const LidarSurveyDeclaration& d) {
    const double ratio = d.pulse_rate / d.scan_freq;
    // Two finite rates can still give an infinite quotient, which fails here before the cast. A
    // rate of 100000 at 60 lines per second gives 1666; a pulse rate below the scan frequency
    // gives 0, which the callers handle.
    if (!(ratio <= kInt32Max)) fail("LiDAR pulses per scan line (pulse rate / scan frequency) must be finite and at most 2147483647");
    return static_cast<std::int32_t>(std::trunc(ratio));
}

// Adds `more` pulses to `total`, refusing a survey whose pulse indices a
// float32 could not hold exactly.
void add_pulses(std::uint64_t& total, std::uint64_t more) {
    // The first test keeps the subtraction in the second from wrapping below zero. With 16777000
    // pulses counted, 216 more are accepted and 217 are refused.
    if (more > kMaxLidarSurveyPulses || total > kMaxLidarSurveyPulses - more) {
        fail("LiDAR survey would generate more than 16777216 pulses, which float32 pulse indices cannot address exactly");
    }
    total += more;
}

// What the second pass needs for one active segment. `first` points into the waypoint vector local
// to generate_mobile, so that vector must not change once planning has begun.
struct SegmentPlan {
    const SurveyWaypoint* first;
    double dx, dy, length;
    double start_time;
    double z0, z1;
    std::int32_t lines;
    std::int32_t per_line;
};

std::vector<LidarSurveyPulse> generate_mobile(const LidarSurveyDeclaration& d) {
    const double default_z = d.platform_kind == LidarPlatformKind::vehicle ? d.height : d.altitude;
    std::vector<SurveyWaypoint> waypoints = d.waypoints;
    // Without waypoints the platform flies the middle of the scene along y, from 0 to the full
    // depth. A single declared waypoint forms no segment and so gives no pulses.
    if (waypoints.empty()) {
        waypoints.push_back(SurveyWaypoint{d.scene_width / 2.0, 0.0, false, 0.0, true});
        waypoints.push_back(SurveyWaypoint{d.scene_width / 2.0, d.scene_depth, false, 0.0, true});
    }

    // Plan every segment and count its pulses before anything is generated.
    std::vector<SegmentPlan> plans;
    std::uint64_t total = 0;
    double t = 0.0;
    for (std::size_t s = 0; s + 1 < waypoints.size(); ++s) {
        const SurveyWaypoint& a = waypoints[s];
        const SurveyWaypoint& b = waypoints[s + 1];
        // A segment without a finite horizontal track has no duration either:
        // it gives no pulses and leaves the time of later segments alone.
        if (!std::isfinite(a.x) || !std::isfinite(a.y) || !std::isfinite(b.x) || !std::isfinite(b.y)) continue;
        const double dx = b.x - a.x;
        const double dy = b.y - a.y;
        const double length = std::sqrt(dx * dx + dy * dy);
        // Also keeps the later division by length away from zero. Like the non-finite case, such a
        // segment does not advance the time.
        if (length < 0.01) continue;
        if (!(std::isfinite(d.speed) && d.speed > 0.0)) fail("LiDAR mobile platform speed must be finite and positive");
        const double duration = length / d.speed;
        // The flag of the starting waypoint decides for the whole segment; the flag of the last
        // waypoint is therefore not read.
        if (a.active) {
            const double lines = duration * d.scan_freq;
            if (!(lines <= kInt32Max)) {
                fail("LiDAR scan lines per survey segment (segment duration x scan frequency) must be finite and at "
                     "most 2147483647");
            }
            // A 100 m segment at 10 m/s lasts 10 s, which at 50 lines per second gives 500 lines.
            // A fraction of a line is dropped.
            const auto l = static_cast<std::int32_t>(std::trunc(lines));
            const std::int32_t n = pulses_per_line(d);
            if (l > 0 && n > 0) {
                // Both factors are below 2^31, so the 64-bit product cannot overflow.
                add_pulses(total, static_cast<std::uint64_t>(l) * static_cast<std::uint64_t>(n));
                plans.push_back(SegmentPlan{&a, dx, dy, length, t, a.has_z ? a.z : default_z,
                                            b.has_z ? b.z : default_z, l, n});
            }
        }
        // Inactive segments take time too, and the full duration counts even where a partial line
        // was dropped.
        t += duration;
    }

    std::vector<LidarSurveyPulse> pulses;
    pulses.reserve(total);
    const bool rotating = d.optics == "rotating";
    const double half = d.scan_angle;
    for (const SegmentPlan& p : plans) {
        // Across the track, to the left of the travel direction.
        const double cx = -p.dy / p.length;
        // Dividing by the length makes this a unit vector: travel along +y gives (-1, 0).
        const double cy = p.dx / p.length;
        for (std::int32_t v = 0; v < p.lines; ++v) {
            // Lines sit at the middle of equal shares of the segment: four lines fall at 0.125,
            // 0.375, 0.625 and 0.875. All pulses of a line share this origin.
            const double f = (v + 0.5) / p.lines;
            const auto ox = static_cast<float>(p.first->x + f * p.dx);
            const auto oy = static_cast<float>(p.first->y + f * p.dy);
            const auto oz = static_cast<float>(p.z0 + f * (p.z1 - p.z0));
            for (std::int32_t i = 0; i < p.per_line; ++i) {
                double theta;
                if (rotating) {
                    // Divides by the full count, so +half is left out: on a full circle it would
                    // repeat -half. With half = 180 and 4 pulses the angles are -180, -90, 0 and
                    // 90.
                    theta = 2.0 * half * i / p.per_line - half;
                } else if (p.per_line >= 2) {
                    // Divides by one less, so both edges are hit: half = 30 with 4 pulses gives
                    // -30, -10, 10 and 30. A single pulse would divide zero by zero, hence the
                    // separate case below.
                    theta = -half + 2.0 * half * i / (p.per_line - 1);
                } else {
                    theta = -half;
                }
                theta *= kDegree;
                const double s = std::sin(theta);
                LidarSurveyPulse pulse;
                pulse.origin[0] = ox;
                pulse.origin[1] = oy;
                pulse.origin[2] = oz;
                pulse.direction[0] = static_cast<float>(s * cx);
                pulse.direction[1] = static_cast<float>(s * cy);
                pulse.direction[2] = static_cast<float>(-std::cos(theta));
                pulse.emission_time = p.start_time + (v + (i + 0.5) / p.per_line) / d.scan_freq;
                pulses.push_back(pulse);
            }
        }
    }
    return pulses;
}

std::vector<LidarSurveyPulse> generate_static(const LidarSurveyDeclaration& d) {
    std::vector<SurveyScanPosition> positions = d.scan_positions;
    if (positions.empty()) positions.push_back(SurveyScanPosition{0.0, 0.0, false, 0.0, 0.0, 360.0, 30.0, 150.0});

    struct PositionPlan {
        std::vector<double> azimuths;
        std::vector<double> zeniths;
    };
    // Parallel to `positions`; a position without samples keeps empty vectors and the second pass
    // emits nothing for it.
    std::vector<PositionPlan> plans(positions.size());
    std::uint64_t total = 0;
    // One above the limit, so a count that stops at cap is already too large.
    constexpr std::uint64_t cap = kMaxLidarSurveyPulses + 1;
    for (std::size_t k = 0; k < positions.size(); ++k) {
        const SurveyScanPosition& p = positions[k];
        double step = d.angular_resolution;
        if (!d.has_angular_resolution) {
            const double lines = std::max<double>(1.0, pulses_per_line(d));
            // One step serves both axes. A 120 degree zenith span over 1000 pulses per line gives
            // 0.12 degrees; over 10000 the 0.012 is raised to 0.02.
            step = std::max(0.02, (p.zenith_max - p.zenith_min) / lines);
        }
        const std::uint64_t na = angular_sample_count(p.azimuth_min, p.azimuth_max, step, cap);
        const std::uint64_t nz = angular_sample_count(p.zenith_min, p.zenith_max, step, cap);
        if (na == 0 || nz == 0) continue;
        if (na >= cap || nz >= cap) add_pulses(total, cap);  // refuses
        // Both counts are at most 2^24 here, so the product stays within 2^48.
        add_pulses(total, na * nz);
        plans[k].azimuths = angular_sample_range(p.azimuth_min, step, na);
        plans[k].zeniths = angular_sample_range(p.zenith_min, step, nz);
    }

    std::vector<LidarSurveyPulse> pulses;
    pulses.reserve(total);
    std::uint64_t counter = 0;
    for (std::size_t k = 0; k < positions.size(); ++k) {
        const SurveyScanPosition& p = positions[k];
        const auto ox = static_cast<float>(p.x);
        const auto oy = static_cast<float>(p.y);
        const auto oz = static_cast<float>(p.has_z ? p.z : d.height);
        for (double azimuth : plans[k].azimuths) {
            const double phi = azimuth * kDegree;
            for (double zenith : plans[k].zeniths) {
                // Zenith 0 points up; azimuth 0 points along -y, 90 along +x.
                const double zeta = zenith * kDegree;
                LidarSurveyPulse pulse;
                pulse.origin[0] = ox;
                pulse.origin[1] = oy;
                pulse.origin[2] = oz;
                pulse.direction[0] = static_cast<float>(std::sin(phi) * std::sin(zeta));
                pulse.direction[1] = static_cast<float>(-std::cos(phi) * std::sin(zeta));
                pulse.direction[2] = static_cast<float>(std::cos(zeta));
                // The counter runs on across positions, so time continues from one to the next
                // without a gap.
                pulse.emission_time = static_cast<double>(counter) / d.pulse_rate;
                pulses.push_back(pulse);
                ++counter;
            }
        }
    }
    return pulses;
}

void check_pulses(const std::vector<LidarSurveyPulse>& pulses) {
    for (const LidarSurveyPulse& p : pulses) {
        const bool ok = std::isfinite(p.origin[0]) && std::isfinite(p.origin[1]) && std::isfinite(p.origin[2]) &&
                        std::isfinite(p.emission_time) && is_finite_unit_direction(p.direction);
        if (!ok) fail("LiDAR survey pulses must be finite unit directions");
    }
}

}  // namespace

std::uint64_t angular_sample_count(double min, double max, double step, std::uint64_t cap) {
    if (!(std::isfinite(step) && step > 0.0)) fail("LiDAR angular resolution must be finite and positive");
    if (!std::isfinite(min) || !std::isfinite(max)) fail("LiDAR scan position angles must be finite");
    // min + j * step never decreases with j, so the first j that reaches max is
    // found by bisection.
    const auto reaches = [&](std::uint64_t j) { return min + static_cast<double>(j) * step >= max; };
    // Establishes what the bisection relies on: `hi` always reaches max and every index below `lo`
    // does not. From 0 to 1 in steps of 0.25 the answer is 4; max <= min gives 0.
    if (!reaches(cap)) return cap;
    std::uint64_t lo = 0;
    std::uint64_t hi = cap;
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        if (reaches(mid)) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return lo;
}

std::vector<double> angular_sample_range(double min, double step, std::uint64_t count) {
    std::vector<double> values(count);
    // Must stay the same expression as in angular_sample_count, or rounding could let the last
    // angle reach max.
    for (std::uint64_t j = 0; j < count; ++j) values[j] = min + static_cast<double>(j) * step;
    return values;
}

std::vector<LidarSurveyPulse> compile_lidar_survey(const LidarSurveyDeclaration& d) {
    // Scene size is required of tripod surveys as well, although only the default mobile track
    // uses it.
    require_finite(d.scene_width, "LiDAR scene width must be finite");
    require_finite(d.scene_depth, "LiDAR scene depth must be finite");
    require_finite(d.pulse_rate, "LiDAR pulse rate must be finite");
    require_finite(d.scan_freq, "LiDAR scan frequency must be finite");
    if (!(d.scene_width > 0.0 && d.scene_depth > 0.0)) fail("LiDAR scene dimensions must be finite and positive");
    if (!(d.pulse_rate > 0.0 && d.scan_freq > 0.0)) fail("LiDAR pulse rate and scan frequency must be positive");

    std::vector<LidarSurveyPulse> pulses =
        d.platform_kind == LidarPlatformKind::tripod ? generate_static(d) : generate_mobile(d);
    if (pulses.empty()) fail("LiDAR survey generated no active pulses");
    check_pulses(pulses);
    return pulses;
}

}  // namespace vorn
