// The Python face of a module's LiDAR run, written once: the pulse arrays
// are converted and checked, the module's run fills a LidarResult on the
// calling thread (the interpreter lock stays held; the run's threads never
// touch Python objects), and the result becomes the LiDAR result dict. A run
// the transport could not finish raises BackendFeatureUnavailableError.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <utility>

#include "core/backend_traits.h"
#include "core/binding/array_readers.h"
#include "core/binding/int_arguments.h"
#include "core/binding/module.h"
#include "core/binding/run_docs.h"
#include "core/binding/surface_parameter_warning.h"
#include "core/capabilities/lidar_run.h"

namespace vorn::binding {

using LidarRun = std::function<LidarResult(const LidarPulses&, const LidarSettings&)>;

// The arrays' data as the runs read it (the arrays must outlive it).
LidarPulses lidar_pulses_of(const CArray<float>& pulse_origins, const CArray<float>& pulse_directions,
                            const CArray<double>& pulse_times, std::int64_t num_pulses);

// Each array must be one-dimensional; pulse_times must hold num_pulses values
// and the origins and directions 3 x num_pulses, checked before the run.
pybind11::dict run_simulate_lidar(const LidarRun& run, const CArray<float>& pulse_origins,
                                  const CArray<float>& pulse_directions, const CArray<double>& pulse_times,
                                  std::int64_t num_pulses, const LidarSettings& settings);

// {"waveform", "points", "num_bins", "num_returns", "_transient_timeline",
// "_execution"}; the waveform storage is handed over to the array, not copied.
pybind11::dict lidar_result_dict(LidarResult&& result);

// The LiDAR keywords and defaults every module shares, after the scene:
// pulse_origins, pulse_directions, pulse_times, num_pulses, then the
// LidarSettings fields in order.
inline auto lidar_keyword_arguments() {
    namespace py = pybind11;
    const LidarSettings d;
    return std::make_tuple(
        py::arg("pulse_origins"), py::arg("pulse_directions"), py::arg("pulse_times"), py::arg("num_pulses"),
        py::arg("beam_half_angle_rad") = d.beam_half_angle_rad, py::arg("beam_samples_per_dim") = d.beam_samples_per_dim,
        py::arg("pulse_energy") = d.pulse_energy, py::arg("sensor_area") = d.sensor_area,
        py::arg("range_resolution") = d.range_resolution, py::arg("min_range") = d.min_range,
        py::arg("max_range") = d.max_range, py::arg("num_wavelengths") = d.num_wavelengths,
        py::arg("pulse_fwhm_ns") = d.pulse_fwhm_ns, py::arg("peak_threshold") = d.peak_threshold,
        py::arg("max_returns_per_pulse") = d.max_returns_per_pulse, py::arg("direct_mode") = d.direct_mode);
}

// The settings from the keywords, the int32 ones read with their range
// named (a count past it is an OverflowError naming the argument).
inline LidarSettings lidar_settings_of(float beam_half_angle_rad, const Int32Argument& beam_samples_per_dim,
                                       float pulse_energy, float sensor_area, float range_resolution, float min_range,
                                       float max_range, const Int32Argument& num_wavelengths, float pulse_fwhm_ns,
                                       float peak_threshold, const Int32Argument& max_returns_per_pulse,
                                       bool direct_mode) {
    return LidarSettings{beam_half_angle_rad,
                         beam_samples_per_dim.get("beam_samples_per_dim"),
                         pulse_energy,
                         sensor_area,
                         range_resolution,
                         min_range,
                         max_range,
                         num_wavelengths.get("num_wavelengths"),
                         pulse_fwhm_ns,
                         peak_threshold,
                         max_returns_per_pulse.get("max_returns_per_pulse"),
                         direct_mode};
}

// The docstring of a LiDAR run that takes the scene first.
inline std::string lidar_run_doc() {
    return run_doc("lidar", {"scene", "pulse_origins", "pulse_directions", "pulse_times", "num_pulses",
                             "beam_half_angle_rad", "beam_samples_per_dim", "pulse_energy", "sensor_area",
                             "range_resolution", "min_range", "max_range", "num_wavelengths", "pulse_fwhm_ns",
                             "peak_threshold", "max_returns_per_pulse", "direct_mode"});
}

// Defines `name` on `target` (a module, or a class for a method) with the
// scene as its first keyword, then the LiDAR keywords above. `function`
// takes the scene (after self for a method), the three arrays, num_pulses
// and the twelve settings; `extra` (a docstring, for example) goes with them.
template <class Target, class Function, class... Extra>
void def_lidar_keywords(Target& target, const char* name, Function&& function, const Extra&... extra) {
    std::apply(
        [&](const auto&... keywords) {
            target.def(name, std::forward<Function>(function), extra..., pybind11::arg("scene"), keywords...);
        },
        lidar_keyword_arguments());
}

// Adds simulate_lidar with the backend's function suffix (simulate_lidar_cpu).
template <class Scene>
void def_simulate_lidar(pybind11::module_& m, LidarResult (*run)(const Scene&, const LidarPulses&, const LidarSettings&),
                        const BackendTraits& backend = module_backend()) {
    const char* suffix = backend.process_suffix;
    def_lidar_keywords(
        m, ("simulate_lidar" + std::string(suffix)).c_str(),
        [run, suffix](const Scene& scene, const CArray<float>& pulse_origins, const CArray<float>& pulse_directions,
              const CArray<double>& pulse_times, std::int64_t num_pulses, float beam_half_angle_rad,
              const Int32Argument& beam_samples_per_dim, float pulse_energy, float sensor_area,
              float range_resolution, float min_range, float max_range, const Int32Argument& num_wavelengths,
              float pulse_fwhm_ns, float peak_threshold, const Int32Argument& max_returns_per_pulse,
              bool direct_mode) {
            const LidarSettings settings =
                lidar_settings_of(beam_half_angle_rad, beam_samples_per_dim, pulse_energy, sensor_area,
                                  range_resolution, min_range, max_range, num_wavelengths, pulse_fwhm_ns,
                                  peak_threshold, max_returns_per_pulse, direct_mode);
            warn_surface_parameters(scene.content(), ("simulate_lidar" + std::string(suffix)).c_str());
            return run_simulate_lidar(
                [&](const LidarPulses& pulses, const LidarSettings& s) { return run(scene, pulses, s); },
                pulse_origins, pulse_directions, pulse_times, num_pulses, settings);
        },
        lidar_run_doc().c_str());
}

}  // namespace vorn::binding
