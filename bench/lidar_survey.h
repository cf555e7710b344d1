// The airborne LiDAR survey of the LiDAR benchmarks over the bench canopy
// cell (canopy_scene.h): an aircraft 60 m above the ground crossing the cell
// along y = 5 with a +-4 degree cross-track sweep (a swath of about 8 m),
// compiled by compile_lidar_survey.
#pragma once

#include <vector>

#include "bench/canopy_scene.h"
#include "core/capabilities/lidar_run.h"
#include "core/capabilities/lidar_survey.h"

namespace vorn::bench {

struct Pulses {
    std::vector<float> origins, directions;
    std::vector<double> times;
    LidarPulses view() const {
        LidarPulses p;
        p.origins = origins.data();
        p.origin_floats = origins.size();
        p.directions = directions.data();
        p.direction_floats = directions.size();
        p.times = times.data();
        p.time_count = times.size();
        p.num_pulses = static_cast<std::int64_t>(times.size());
        return p;
    }
};

inline Pulses airborne_survey(double pulse_rate) {
    LidarSurveyDeclaration d;
    d.scene_width = kCell;
    d.scene_depth = kCell;
    d.pulse_rate = pulse_rate;
    d.scan_freq = 100.0;
    d.scan_angle = 4.0;
    d.optics = "oscillating";
    d.platform_kind = LidarPlatformKind::aircraft;
    d.altitude = 60.0;
    d.speed = 10.0;
    SurveyWaypoint a, b;
    a.x = 0.5, a.y = 5.0, b.x = 9.5, b.y = 5.0;
    d.waypoints = {a, b};
    Pulses p;
    for (const LidarSurveyPulse& q : compile_lidar_survey(d)) {
        p.origins.insert(p.origins.end(), q.origin, q.origin + 3);
        p.directions.insert(p.directions.end(), q.direction, q.direction + 3);
        p.times.push_back(q.emission_time);
    }
    return p;
}

}  // namespace vorn::bench
