/*
 * Runs a LiDAR simulation for Python: checks the pulse arrays and settings, calls the module's run
 * and turns its result into a dict. The checks come before the run, so bad input costs no
 * simulation. Error flags are examined before the result is packaged, and the packaging moves the
 * waveform and points out of the result.
 */
#include "core/binding/lidar_run_shell.h"

#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/binding/lidar_timeline_dict.h"
#include "core/binding/results.h"
#include "core/capabilities/optical_result.h"

namespace py = pybind11;

namespace vorn::binding {

// The counts are numbers of values, not of pulses: two pulses with three coordinates each give
// origin_floats 6 and time_count 2.
LidarPulses lidar_pulses_of(const CArray<float>& pulse_origins, const CArray<float>& pulse_directions,
                            const CArray<double>& pulse_times, std::int64_t num_pulses) {
    LidarPulses pulses;
    pulses.origins = pulse_origins.data();
    pulses.origin_floats = static_cast<std::size_t>(pulse_origins.size());
    pulses.directions = pulse_directions.data();
    pulses.direction_floats = static_cast<std::size_t>(pulse_directions.size());
    pulses.times = pulse_times.data();
    pulses.time_count = static_cast<std::size_t>(pulse_times.size());
    pulses.num_pulses = num_pulses;
    return pulses;
}

py::dict run_simulate_lidar(const LidarRun& run, const CArray<float>& pulse_origins,
                            const CArray<float>& pulse_directions, const CArray<double>& pulse_times,
                            std::int64_t num_pulses, const LidarSettings& settings) {
    // The binding layer's own message for a wrong number of dimensions.
    pulse_origins.unchecked<1>();
    pulse_directions.unchecked<1>();
    pulse_times.unchecked<1>();
    // This covers the times alone; the lengths of the origins and directions are left to
    // check_lidar_pulse_rays.
    if (num_pulses < 0 || pulse_times.size() != num_pulses) {
        throw std::invalid_argument("pulse_times must have num_pulses values");
    }
    const LidarPulses pulses = lidar_pulses_of(pulse_origins, pulse_directions, pulse_times, num_pulses);
    check_lidar_pulse_rays(pulses);
    check_lidar_beam_half_angle(settings.beam_half_angle_rad);
    check_lidar_range_window(settings);
    LidarResult result = run(pulses, settings);
    // Any flag discards the whole result, so a partial waveform never reaches the caller.
    if (result.native_error_flags != 0) {
        raise_feature_unavailable(result.execution, transport_abort_message(result.native_error_flags),
                                  result.native_error_flags);
    }
    return lidar_result_dict(std::move(result));
}

py::dict lidar_result_dict(LidarResult&& result) {
    // Each factor is widened before multiplying, so the product is formed in 64 bits: 2 pulses,
    // 100 bins and 3 wavelengths need 600 values.
    const std::uint64_t cells = static_cast<std::uint64_t>(result.num_pulses) *
                                static_cast<std::uint64_t>(result.num_bins) *
                                static_cast<std::uint64_t>(result.num_wavelengths);
    // A negative count would become huge when cast to unsigned, so the signs are tested as well as
    // the products.
    const bool sizes_ok = result.num_pulses >= 0 && result.num_bins >= 0 && result.num_wavelengths >= 0 &&
                          result.waveform.size() == cells && result.num_returns >= 0 &&
                          result.points.size() == static_cast<std::size_t>(result.num_returns) * kLidarPointColumns;
    // The arrays below take their shapes from these counts, so a mismatch would let Python index
    // outside the storage. It is an internal error, which pybind11 raises as RuntimeError and not
    // ValueError.
    if (!sizes_ok) throw std::logic_error("LiDAR result sizes are inconsistent");
    py::dict d;
    // The vector is moved from here on, so its size had to be checked above.
    d["waveform"] = adopt_array(std::move(result.waveform), {static_cast<py::ssize_t>(result.num_pulses),
                                                             static_cast<py::ssize_t>(result.num_bins),
                                                             static_cast<py::ssize_t>(result.num_wavelengths)});
    d["points"] = adopt_array(std::move(result.points), {static_cast<py::ssize_t>(result.num_returns),
                                                         static_cast<py::ssize_t>(kLidarPointColumns)});
    d["num_bins"] = result.num_bins;
    d["num_returns"] = result.num_returns;
    d["_transient_timeline"] = make_transient_timeline_summary(result.timeline);
    d["_execution"] = make_execution_metadata(result.execution);
    return d;
}

}  // namespace vorn::binding
