// The LiDAR and microwave methods of VulkanSceneManager and the water-column
// LiDAR check of the Vulkan module.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <utility>

#include "backends/vulkan/context.h"
#include "backends/vulkan/module_body.h"
#include "backends/vulkan/scene_manager.h"
#include "backends/vulkan/workflows/lidar.h"
#include "backends/vulkan/workflows/water_lidar.h"
#include "core/binding/lidar_run_shell.h"
#include "core/binding/results.h"
#include "core/capabilities/optical_result.h"
#include "core/binding/water_lidar_dict.h"

namespace py = pybind11;

namespace vorn::vulkan {

namespace {

constexpr const char* kWaterLidarDoc = R"doc(
Evaluate the homogeneous water-column LiDAR check on the device.

Positional arguments: the VulkanContext that runs it, the path of the
SPIR-V file with the entry point "homogeneousWaterLidar" (water_lidar.spv
beside the module's other shaders), and the parameter dict that
_debug_homogeneous_water_lidar_embree takes, with the same keys and defaults.
Returns the same dict as the CPU check: the interface reflectance and
transmission product, the volume backscatter and bottom echo (pulse energy
units), the three arrival times (s), status, valid and the three waveform
bins (-1 outside the waveform), then the execution metadata.

Raises RuntimeError when the file is missing or not SPIR-V, or a Vulkan
step fails; nothing of the pipeline survives the call.
)doc";

constexpr const char* kSimulateLidarDoc = R"doc(
Simulate a time-resolved LiDAR acquisition of the built scene.

Every pulse is traced as a beam of weighted sub-rays (a grid over the beam
footprint, Gaussian-weighted towards the axis) whose surface echoes follow
the LiDAR equation E w rho cos(theta) / pi * A / r^2 for a Lambertian
surface, deposited into range bins per wavelength band, then smoothed with
the Gaussian receiver response and searched for returns (waveform mode);
or as its axis alone, giving at most one first-surface return per pulse
(direct mode). The numbers are those of simulate_lidar_cpu on the same
scene; scenes with optical media or textured reflectances are not traced
yet and are refused.

Parameters
----------
pulse_origins : array_like of float32, shape (num_pulses * 3,)
    Pulse origins x, y, z in metres, flat.
pulse_directions : array_like of float32, shape (num_pulses * 3,)
    Unit pulse directions, flat.
pulse_times : array_like of float64, shape (num_pulses,)
    Emission time of each pulse in seconds (finite).
num_pulses : int
    Number of pulses n (positive).
beam_half_angle_rad : float, optional
    Beam divergence half angle in radians.
beam_samples_per_dim : int, optional
    Beam sample grid size (at least 1; 1 traces the axis alone).
pulse_energy : float, optional
    Emitted energy per pulse (the unit of every returned energy).
sensor_area : float, optional
    Receiver aperture area in square metres.
range_resolution : float, optional
    Range bin width in metres (positive).
min_range, max_range : float, optional
    Range window in metres; bin b covers [min_range + b res,
    min_range + (b + 1) res).
num_wavelengths : int, optional
    Wavelength bands recorded per bin (the scene's first bands).
pulse_fwhm_ns : float, optional
    Full width at half maximum of the pulse in nanoseconds (positive).
peak_threshold : float, optional
    Smallest summed bin energy that counts as a return (waveform mode).
max_returns_per_pulse : int, optional
    Cap on returns per pulse, nearest first (waveform mode).
direct_mode : bool, optional
    First-surface point cloud instead of waveforms.

Returns
-------
dict
    "waveform": float32 (num_pulses, num_bins, num_wavelengths), received
    energy per bin after the receiver smoothing; zeros in direct mode.
    "points": float32 (num_returns, 8), per return x, y, z (m), intensity
    (energy), return number, number of returns of the pulse, range (m),
    pulse index. "num_bins": int, trunc((max_range - min_range) /
    range_resolution) + 1. "num_returns": int. "_transient_timeline":
    emission and arrival time summary (s). "_execution": execution metadata.

Raises
------
ValueError
    Arrays of the wrong shape or length, num_pulses <= 0, non-finite pulse
    times, num_wavelengths <= 0, a range window that is empty, NaN or holds
    more bins than an int32 counts, range_resolution <= 0,
    beam_samples_per_dim < 1, pulse_fwhm_ns <= 0, fewer scene band
    wavelengths than num_wavelengths, or a scene with optical media or
    textured reflectances.
RuntimeError
    The scene is not built, or its Field program is not covered.
)doc";

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;
using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

}  // namespace

void bind_scene_manager_lidar_microwave(py::module_&, SceneManagerClass& cls) {
    const LidarSettings d;
    cls.def(
        "simulate_lidar",
        [](VulkanSceneManager& scene, const FloatArray& pulse_origins, const FloatArray& pulse_directions,
           const DoubleArray& pulse_times, std::int32_t num_pulses, float beam_half_angle_rad,
           std::int32_t beam_samples_per_dim, float pulse_energy, float sensor_area, float range_resolution,
           float min_range, float max_range, std::int32_t num_wavelengths, float pulse_fwhm_ns,
           float peak_threshold, std::int32_t max_returns_per_pulse, bool direct_mode) {
            const py::ssize_t n3 = static_cast<py::ssize_t>(num_pulses) * 3;
            if (pulse_origins.ndim() != 1 || pulse_directions.ndim() != 1 || pulse_origins.size() != n3 ||
                pulse_directions.size() != n3) {
                throw py::value_error("pulse_origins and pulse_directions must be flat arrays with num_pulses * 3 values");
            }
            if (pulse_times.ndim() != 1 || pulse_times.size() != num_pulses)
                throw py::value_error("pulse_times must have num_pulses values");
            VulkanLidarRequest r;
            r.times.assign(pulse_times.data(), pulse_times.data() + pulse_times.size());
            r.directions.assign(pulse_directions.data(), pulse_directions.data() + pulse_directions.size());
            r.origins.assign(pulse_origins.data(), pulse_origins.data() + pulse_origins.size());
            r.num_pulses = num_pulses;
            r.settings = LidarSettings{beam_half_angle_rad, beam_samples_per_dim, pulse_energy,   sensor_area,
                                       range_resolution,    min_range,            max_range,      num_wavelengths,
                                       pulse_fwhm_ns,       peak_threshold,       max_returns_per_pulse,
                                       direct_mode};
            LidarResult result = simulate_lidar(scene, r);
            if (result.native_error_flags != 0) {
                binding::raise_feature_unavailable(result.execution,
                                                   transport_abort_message(result.native_error_flags),
                                                   result.native_error_flags);
            }
            return binding::lidar_result_dict(std::move(result));
        },
        kSimulateLidarDoc, py::arg("pulse_origins"), py::arg("pulse_directions"), py::arg("pulse_times"),
        py::arg("num_pulses"), py::arg("beam_half_angle_rad") = d.beam_half_angle_rad,
        py::arg("beam_samples_per_dim") = d.beam_samples_per_dim, py::arg("pulse_energy") = d.pulse_energy,
        py::arg("sensor_area") = d.sensor_area, py::arg("range_resolution") = d.range_resolution,
        py::arg("min_range") = d.min_range, py::arg("max_range") = d.max_range,
        py::arg("num_wavelengths") = d.num_wavelengths, py::arg("pulse_fwhm_ns") = d.pulse_fwhm_ns,
        py::arg("peak_threshold") = d.peak_threshold, py::arg("max_returns_per_pulse") = d.max_returns_per_pulse,
        py::arg("direct_mode") = d.direct_mode);
}

void bind_water_lidar_debug(py::module_& m) {
    m.def(
        "_debug_homogeneous_water_lidar_vulkan",
        [](VulkanContext& context, const std::string& spirv_path, const py::dict& parameters) {
            const WaterLidarParameters record = binding::parse_water_lidar_parameters(parameters);
            return binding::make_water_lidar_debug_dict(run_bathymetric_lidar(context, spirv_path, record),
                                                        "vulkan");
        },
        kWaterLidarDoc);
}

}  // namespace vorn::vulkan
