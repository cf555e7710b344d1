#include "core/capabilities/lidar_run.h"

#include <stdexcept>
#include <string>

#include "core/capabilities/lidar_postprocess.h"

namespace vorn {

namespace {

bool holds_three_per_pulse(std::size_t floats, const float* data, std::int64_t num_pulses) {
    const std::uint64_t wanted = 3 * static_cast<std::uint64_t>(num_pulses);
    return floats == wanted && (wanted == 0 || data != nullptr);
}

}  // namespace

void check_lidar_pulses(const LidarPulses& pulses, const char* runner) {
    if (pulses.times == nullptr) throw std::invalid_argument(std::string(runner) + " LiDAR requires a pulse timeline");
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
    validate_pulse_timeline(pulses.times, pulses.num_pulses);
}

}  // namespace vorn
