// The LiDAR and microwave run methods of the Python class Simulator:
// simulate_lidar (the LiDAR face every module shares), simulate_microwave
// and simulate_active_microwave.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "backends/optix/module_body.h"
#include "backends/optix/programs/simulator.h"
#include "backends/optix/runs/lidar_run.h"
#include "backends/optix/scene/scene_manager.h"
#include "core/binding/lidar_run_shell.h"

namespace py = pybind11;

namespace vorn::optix {

namespace {

using binding::LidarFloatArray;
using binding::LidarTimeArray;

py::dict simulate_lidar(Simulator& simulator, SceneManager& scene, const LidarFloatArray& pulse_origins,
                        const LidarFloatArray& pulse_directions, const LidarTimeArray& pulse_times,
                        std::int64_t num_pulses, float beam_half_angle_rad, std::int32_t beam_samples_per_dim,
                        float pulse_energy, float sensor_area, float range_resolution, float min_range, float max_range,
                        std::int32_t num_wavelengths, float pulse_fwhm_ns, float peak_threshold,
                        std::int32_t max_returns_per_pulse, bool direct_mode) {
    const LidarSettings settings{beam_half_angle_rad, beam_samples_per_dim, pulse_energy,   sensor_area,
                                 range_resolution,    min_range,            max_range,      num_wavelengths,
                                 pulse_fwhm_ns,       peak_threshold,       max_returns_per_pulse,
                                 direct_mode};
    return binding::run_simulate_lidar(
        [&](const LidarPulses& pulses, const LidarSettings& s) { return run_lidar(simulator, scene, pulses, s); },
        pulse_origins, pulse_directions, pulse_times, num_pulses, settings);
}

}  // namespace

void bind_simulator_lidar_microwave(py::module_& m) {
    auto cls = py::reinterpret_borrow<py::class_<Simulator>>(m.attr("Simulator"));
    const LidarSettings d;
    cls.def("simulate_lidar", &simulate_lidar, py::arg("scene"), py::arg("pulse_origins"), py::arg("pulse_directions"),
            py::arg("pulse_times"), py::arg("num_pulses"), py::arg("beam_half_angle_rad") = d.beam_half_angle_rad,
            py::arg("beam_samples_per_dim") = d.beam_samples_per_dim, py::arg("pulse_energy") = d.pulse_energy,
            py::arg("sensor_area") = d.sensor_area, py::arg("range_resolution") = d.range_resolution,
            py::arg("min_range") = d.min_range, py::arg("max_range") = d.max_range,
            py::arg("num_wavelengths") = d.num_wavelengths, py::arg("pulse_fwhm_ns") = d.pulse_fwhm_ns,
            py::arg("peak_threshold") = d.peak_threshold, py::arg("max_returns_per_pulse") = d.max_returns_per_pulse,
            py::arg("direct_mode") = d.direct_mode);
}

}  // namespace vorn::optix
