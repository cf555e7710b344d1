// The LiDAR and microwave methods of VulkanSceneManager and the water-column
// LiDAR check of the Vulkan module.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>
#include <utility>

#include "backends/vulkan/context.h"
#include "backends/vulkan/module_body.h"
#include "backends/vulkan/scene_manager.h"
#include "backends/vulkan/workflows/lidar.h"
#include "backends/vulkan/workflows/microwave.h"
#include "backends/vulkan/workflows/water_lidar.h"
#include "core/binding/array_readers.h"
#include "core/binding/lidar_run_shell.h"
#include "core/binding/results.h"
#include "core/binding/surface_parameter_warning.h"
#include "core/capabilities/optical_result.h"
#include "core/binding/water_lidar_dict.h"

namespace py = pybind11;

namespace vorn::vulkan {

namespace {

using binding::CArray;
using binding::values_of;

// Python users see this text through help(). The keys and defaults it refers to are settled by the
// shared parameter parser called in the binding below, so a change there has to be checked against
// this wording.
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

// The limits in this text can be checked by hand. A beam grid of n = 46339 has 46340 squared =
// 2147395600 points, which fits in an int32; n = 46340 would give 2147488281, which does not. A
// window from 0 to 100 m at 0.15 m holds trunc(666.67) + 1 = 667 bins, and three wavelengths make
// one pulse's raw waveform 667 * 3 * 4 = 8004 bytes.
constexpr const char* kSimulateLidarDoc = R"doc(
Simulate a time-resolved LiDAR acquisition of the built scene.

Every pulse is traced as a beam of weighted sub-rays (a grid over the beam
footprint, Gaussian-weighted towards the axis) whose surface echoes follow
the LiDAR equation E w rho cos(theta) / pi * A / r^2 for a Lambertian
surface, deposited into range bins per wavelength band, then smoothed with
the Gaussian receiver response and searched for returns (waveform mode);
or as its axis alone, giving at most one first-surface return per pulse
(direct mode). Optical media (leaf layers, fog, water) attenuate and echo
as in simulate_lidar_cpu, whose numbers these are on the same scene, and a
rerun gives the same bits. Every scene is traced wholly on the device,
reflectances and the other closures resolved through their Property
fields and textures as in simulate_lidar_cpu, in submissions sized to
take about a twentieth of a second each (a pulse's beam samples may span
several), and Ctrl-C is honoured between submissions. The scene needs one
band wavelength (set_thermal_mode) per recorded wavelength.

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
    Beam divergence half angle in radians, in [0, pi/2) (a value past it,
    such as 30 meant as degrees, is refused with ValueError).
beam_samples_per_dim : int, optional
    Beam sample grid size (at least 1; 1 traces the axis alone): (n + 1)^2
    grid points, at most 2**31 - 1 (n at most 46339).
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
    wavelengths than num_wavelengths, a host-followed scene with textured
    reflectances, or one pulse's raw waveform (num_bins * num_wavelengths
    * 4 bytes, and as much again plus num_bins * 4 through media) beyond the
    device's maxStorageBufferRange.
OverflowError
    A beam grid of more samples than a pulse's 32-bit count
    (beam_samples_per_dim above 46339), or num_pulses,
    beam_samples_per_dim, num_wavelengths or max_returns_per_pulse outside
    the int32 range (the message names the argument and the range).
RuntimeError
    The scene is not built, or its Field program is not covered.
BackendFeatureUnavailableError
    A medium walk could not go on (more overlapping media than it holds).
)doc";

// A small case for the layouts: S = 2, V = 1, T = 1, R = 5. The map may hold -1 to 3, with 2 the
// vegetation and 3 the trunk. A soil table of four columns has 40 values, and column 3 of soil 1
// at cosine 0.5 (r = 2) lies at (1 * 5 + 2) * 4 + 3 = 31. A look-up of 2 x 3 x 4 cells needs 6
// cosine weights, 24 azimuth weights and 384 Mueller values. The dihedral table's 131584 is 65792
// cosines times two columns.
constexpr const char* kMicrowaveDoc = R"doc(
Trace a batch of microwave rays through the built scene: the monostatic
backscatter (active mode) or the brightness temperatures (passive mode)
seen along each ray, from response tables the caller fills with the
module's soil and trunk models (_evaluate_microwave_soil,
_evaluate_microwave_soil_reflectivity, _evaluate_microwave_trunk,
_evaluate_microwave_trunk_ground) and vegetation media the caller describes.

The rays are traced on the device, which reads the tables at the |cosine|
between the ray and the surface's geometric normal. A table of R entries
per medium samples the cosines r / (R - 1), r = 0 .. R - 1, and is
interpolated linearly between them: fill it with the helpers at
numpy.linspace(0, 1, R). material_map sends scene material m to a microwave
medium: -1 none, 0 .. S - 1 soil s, S .. S + V - 1 vegetation medium
(row v - S of vegetation_parameters), S + V .. S + V + T - 1 trunk. A
vegetation medium is the volume inside the closed hull whose faces carry
its material, each instance one hull; rays pass through those faces (a
face lying on another surface, such as a canopy's base on the ground, is
met as that surface; faces of hulls lying on one another, two hulls
sharing a face, are crossed from one into the other). Hulls do not nest,
and rays start outside them. A trunk medium is a surface: the closed mesh
of the trunk (a cylinder of the row's radius and length about its axis, or
a box around it), which rays meet and do not enter.

Polarisation: each ray's H axis is horizontal, z x d normalised (x for a
vertical ray), V = H x d; Stokes vectors are [T_H, T_V, U, V] in that frame,
turned into each surface's plane of incidence and back.

The four values per ray:
- active_mode True: [sigma_HH, sigma_HV, sigma_VH, sigma_VV], linear (first
  index received, second sent), first order: the first soil or trunk
  surface's backscatter (soil: active_soil_table at the cosine to the
  surface's normal; trunk: trunk_response_table, filled in active mode with
  _evaluate_microwave_trunk(..., active=True), at the cosine between the ray
  and the trunk's axis, trunk parameters 4 to 6), seen through the
  vegetation on the way both ways, and the first-order backscatter of each
  vegetation medium crossed: over a segment of length s entered with
  one-way transmissivities t, |d_z| kappa_s P_pq t_p t_q (1 - exp(-(kappa_p
  + kappa_q) s)) / (kappa_p + kappa_q), with one scattering coefficient
  kappa_s = albedo (kappa_H + kappa_V) / 2 for both polarisations (the
  result is reciprocal: sigma_HV = sigma_VH for a reciprocal phase matrix),
  P the medium's phase matrix at the backscatter direction. From max_depth
  2 the ground's specular reflection enters too: off a soil (when the run
  has vegetation media) the path goes on along the mirror ray with the
  soil's coherent reflectivity (smooth_soil_table), which adds the
  ground-volume-ground term (the same formula on the mirror ray) and the
  volume-ground and ground-volume terms (P from the segment's direction into
  its mirror image in the vertical, the ground taken as level); and a ray
  meeting a trunk adds the trunk-ground double bounce: the wave the trunk
  sends down its specular cone (the ray's horizontal part turned back) meets
  the ground, and when that is soil s, [HH, VV] += trunk_dihedral_scattering
  at the cosine between the ray and the trunk's axis times
  dihedral_ground_table of s at the cosine it meets the soil. Larger
  max_depth changes nothing more. 0 where nothing responds (an unmapped
  surface, nothing hit).
- active_mode False: [T_H, T_V, U, V], the modified Stokes vector in kelvin
  seen along the ray (an estimate averaged over the ray's samples when the
  path meets a scattering medium). The path meets up to max_depth vertices
  (surfaces and scattering events): soil and trunk add their emission
  (passive_soil_table / trunk_response_table columns 0, 1) and reflect
  specularly with their reflectivity (columns 2, 3; the coherent U and V
  terms with their geometric mean); a surface without a medium is a black
  body at air_temperature; a ray that leaves the scene sees the cosmic
  background (2.725 K) through an atmosphere of nadir optical depth
  atmosphere_tau at air_temperature, along a slant path
  1 / max(|d_z|, 0.01). Inside a vegetation medium the ray is attenuated
  per component by the extinction, gathers the emission (1 - albedo) kappa_p
  T_veg integrated exactly along each segment, and scatters at a distance
  drawn from the mean H and V extinction into a direction drawn from the
  medium's cosine and azimuth CDFs, weighted by its phase matrix over the
  draw's density (without a table: uniformly, with the identity phase
  matrix); paths that carry little go on by Russian roulette. A trunk whose
  look-up record holds a Mueller table scatters diffusely through it (its
  vertical the surface's normal on the ray's side), emits what it neither
  reflects nor scatters, and the path goes on specularly or diffusely,
  each with probability 1/2. The estimate is unbiased but heavy-tailed: at
  few samples a ray's value may lie above every temperature in the scene;
  each ray's random stream is seeded from its index.
vegetation_parameters, eight per medium: 0 kappa_H, extinction coefficient
of H (1/m, at least 0); 1 single-scattering albedo (0 to 1); 2 temperature
(K); 3, 4, 5 reserved (0); 6 kappa_V (1/m); 7 extinction of the coherent U
and V terms (1/m, (kappa_H + kappa_V) / 2 for a medium of aligned
scatterers).
Mueller table of a vegetation medium (look-up words 0 to 6): n_cti x n_cts
x n_dphi cells of 16 values (a 4 x 4 phase matrix, row-major, mapping
[T_H, T_V, U, V] of the incident light to the scattered, each in the
vertical H/V frame of its direction of propagation); cell (i, j, k) holds
incident vertical cosines in bin i of n_cti equal bins over [-1, 1],
scattered cosines in bin j of n_cts equal bins over [-1, 1] and azimuth
differences (scattered minus incident) in bin k of n_dphi equal bins over
[0, 2 pi). It is normalised so that (1 / 4 pi) times the integral over the
sphere of P_HH + P_HV, and of P_VH + P_VV, is 1 (the albedo alone sets the
scattered share). cosine_cdf holds per incident row the n_cts cumulative
weights of the scattered-cosine bins, azimuth_cdf per row and cosine bin
the n_dphi cumulative weights of the azimuth bins (any scale; the last is
the total): the sampling may follow them loosely, the weights keep the
estimate unbiased wherever they are positive where the table is.
A ray whose direction is zero or not finite, or whose origin is not
finite, gives zeros. In a repetitive scene every ray enters the tile where
it reaches the canopy and goes on through the tile's walls into the
neighbouring copies (up to the scene's repetitions), as the CUDA module's
microwave runs do; a hull as wide as the tile lying on it fills every tile.
Ctrl-C stops the call between submissions sized to take about a twentieth
of a second each: at most 16384 rays, and a passive ray's samples over
several submissions where one ray's are too many (the cut changes no bit).

Parameters
----------
active_mode : bool
max_depth : int
    Vertices a passive path meets at most (at least 1); active: 1 the first
    surface alone, from 2 the ground's specular reflection as above.
air_temperature : float
    Kelvin (150 to 400).
atmosphere_tau : float
    Nadir optical depth of the atmosphere (at least 0).
soil_count, vegetation_count, trunk_count : int
    S, V, T (at least 0).
response_table_size : int
    R, entries per response table (at least 2).
origins, directions : array_like of float32, shape (N, 4)
    x, y, z (metres; direction need not be unit); origins' w is ignored,
    directions' w is the number of samples a passive ray averages (values
    below 2 take one).
material_map : array_like of int32, one entry per scene material.
passive_soil_table : float32, 4 S R values, [s, r, (T_H, T_V, Gamma_H, Gamma_V)]:
    _evaluate_microwave_soil(f, soil, grid) per soil.
active_soil_table : float32, 4 S R values, [s, r, (HH, HV, VH, VV)]:
    _evaluate_microwave_soil(f, soil, grid, active=True) per soil.
smooth_soil_table : float32, 2 S R values, [s, r, (Gamma_H, Gamma_V)]:
    the soil's coherent reflectivity at the radar's frequency, read by
    active runs from max_depth 2:
    _evaluate_microwave_soil_reflectivity(f, soil, grid) times
    exp(-(2 k0 rms grid)^2), k0 = 2 pi f / 2.998e8 (for a smooth soil the
    first factor alone). Passive runs do not read it.
vegetation_parameters : float32, 8 V values (above).
trunk_parameters : float32, 8 T values per trunk: 0 radius (m), 1 length
    (m), 2 gravimetric wood moisture, 3 temperature (K), 4, 5, 6 the axis
    direction, 7 unused (0). Radius and length must be positive.
trunk_response_table : float32, 4 T R values, [t, r, (T_H, T_V, Gamma_H, Gamma_V)]
    (active mode: [t, r, (HH, HV, VH, VV)]): _evaluate_microwave_trunk(f,
    trunk, grid[, active=True]).
trunk_dihedral_scattering : float32, 131584 T values, [t, e, (HH, VV)]:
    the trunk's double-bounce term over the ground's coherent reflectivity
    at the cosines e / 65791, e = 0 .. 65791, between the ray and its axis
    (_evaluate_microwave_trunk_ground divided by the soil's coherent
    reflectivity below, at the cosine the wave meets the ground; the guide
    gives the recipe).
dihedral_ground_table : float32, 2 S R values, [s, r, (Gamma_H, Gamma_V)]:
    the soil's coherent reflectivity
    (_evaluate_microwave_soil_reflectivity(f, soil, grid,
    allow_hallikainen=True) times exp(-(2 k0 rms grid)^2)).
lut_info : uint32, 8 (V + T) words, per medium (vegetation first): offset and
    count in mueller_lut, in cosine_cdf, in azimuth_cdf, then n_cti (0: no
    table) and 0. With n_cti set, the cosine count is n_cti n_cts, the
    azimuth count n_cti n_cts n_dphi and the Mueller count 16 times that.
mueller_lut, cosine_cdf, azimuth_cdf : float32, any length.

Returns
-------
numpy.ndarray of float32, shape (N, 4)
    The four values per ray above, in ray order.

Raises
------
ValueError
    origins or directions not (N, 4) with the same N; then (for N > 0)
    invalid dimensions, tables of the wrong length, a scene material the map
    does not cover, map entries outside -1 .. S + V + T - 1, look-up
    entries outside their tables or whose counts do not match n_cti, an
    input outside its physical domain ("microwave input is outside its
    physical domain: vegetation_parameters[2] = 20 (must be in [150, 400]
    K: temperatures are in K, not degrees Celsius)": temperatures, the
    air's optical depth, extinction, albedo, trunk radius and length), a
    vegetation hull a repetitive scene cannot model (one as wide as the
    tile across its walls, one wider than the tile; the message names the
    fix), a ray that starts inside a vegetation hull, a table larger than
    the device's maxStorageBufferRange.
RuntimeError
    The scene is not built.
KeyboardInterrupt
    Ctrl-C.
)doc";

}  // namespace

// Adds two methods to the scene class, both built alike: check the shapes of the ray arrays,
// gather the arguments into a native request, run it on the scene, then turn the result into
// Python objects. The module parameter stays unnamed because both functions belong to the class
// and nothing is registered on the module itself.
void bind_scene_manager_lidar_microwave(py::module_&, SceneManagerClass& cls) {
    // pybind11 pairs the py::arg names with the lambda's parameters by position alone. Many
    // neighbours share one type, so exchanging two names, or two parameters, still compiles and
    // sends a caller's keyword to the wrong table; change both lists together. No argument has a
    // default, so a caller passes every table, including those the chosen mode does not read.
    cls.def(
        "run_microwave_wavefront",
        [](VulkanSceneManager& scene, bool active_mode, std::int32_t max_depth, float air_temperature,
           float atmosphere_tau, std::int32_t soil_count, std::int32_t vegetation_count, std::int32_t trunk_count,
           std::int32_t response_table_size, const CArray<float>& origins, const CArray<float>& directions,
           const CArray<std::int32_t>& material_map, const CArray<float>& passive_soil_table,
           const CArray<float>& active_soil_table, const CArray<float>& smooth_soil_table,
           const CArray<float>& vegetation_parameters, const CArray<float>& trunk_parameters,
           const CArray<float>& trunk_response_table, const CArray<float>& trunk_dihedral_scattering,
           const CArray<float>& dihedral_ground_table, const CArray<std::uint32_t>& lut_info,
           const CArray<float>& mueller_lut, const CArray<float>& cosine_cdf, const CArray<float>& azimuth_cdf) {
            // The ndim tests stand first because the || chain stops at the first true term: asking
            // pybind11 for shape(1) of a one-dimensional array raises an index error, which would
            // hide the message below. Shapes (8, 4) and (8, 4) pass, (8, 4) with (7, 4) or (8, 3)
            // does not, and a flat array of 32 values is refused as well. Two (0, 4) arrays pass
            // and form an empty batch.
            if (origins.ndim() != 2 || directions.ndim() != 2 || origins.shape(1) != 4 || directions.shape(1) != 4 ||
                origins.shape(0) != directions.shape(0)) {
                throw py::value_error("origins and directions must have shape (N, 4)");
            }
            // The lambda checks the shape of the rays and nothing else. Counts, table lengths and
            // physical ranges go into the request as the caller gave them, so the ValueErrors the
            // docstring lists for them have to come from the native run.
            MicrowaveRequest r;
            r.active_mode = active_mode;
            r.max_depth = max_depth;
            r.air_temperature = air_temperature;
            r.atmosphere_tau = atmosphere_tau;
            // The three counts fix how the map entries and the per-medium tables are cut up, in
            // the order soil, vegetation, trunk. Raising soil_count by one shifts the map number
            // of each vegetation and trunk medium by one.
            r.soil_count = soil_count;
            r.vegetation_count = vegetation_count;
            r.trunk_count = trunk_count;
            r.response_table_size = response_table_size;
            r.origins = values_of(origins);
            r.directions = values_of(directions);
            // Signed integers, because -1 is a legal entry.
            r.material_map = values_of(material_map);
            // The passive and active soil tables both hold 4 S R values, and the smooth and
            // dihedral ground tables both hold 2 S R. A length test cannot notice two of a pair
            // exchanged, so these assignments are what keeps them apart.
            r.passive_soil_table = values_of(passive_soil_table);
            r.active_soil_table = values_of(active_soil_table);
            r.smooth_soil_table = values_of(smooth_soil_table);
            r.vegetation_parameters = values_of(vegetation_parameters);
            r.trunk_parameters = values_of(trunk_parameters);
            // One field serves both modes: its four columns are emission and reflectivity in a
            // passive run and backscatter in an active one. Nothing in the values tells which, so
            // the caller must have filled the table for the same active_mode.
            r.trunk_response_table = values_of(trunk_response_table);
            // Sampled on its own fixed cosine grid, so its length depends on trunk_count but not
            // on response_table_size, unlike the trunk response table above.
            r.trunk_dihedral_scattering = values_of(trunk_dihedral_scattering);
            r.dihedral_ground_table = values_of(dihedral_ground_table);
            // Eight words per medium, vegetation records ahead of trunk records: with V = 1 and T
            // = 1 there are 16 words, and the trunk's record begins at word 8. The offsets inside
            // point into the three arrays assigned next, so those arrays must come from the same
            // packing as this one.
            r.lut_info = values_of(lut_info);
            r.mueller_lut = values_of(mueller_lut);
            r.cosine_cdf = values_of(cosine_cdf);
            r.azimuth_cdf = values_of(azimuth_cdf);
            // Taken from origins alone, which the shape test has shown to agree with directions.
            const py::ssize_t n = origins.shape(0);
            // The values come back flat, four per ray in ray order, so value c of ray i lies at 4
            // i + c; for three rays there are 12 values and the third one of ray 2 is at index 10.
            std::vector<float> values = scene.run_microwave_wavefront(r);
            // Both extents are py::ssize_t so that the braces form one shape list without a
            // narrowing conversion. pybind11 does not clear the new array's memory, so its
            // contents are defined only by the copy that follows.
            py::array_t<float> out({n, py::ssize_t{4}});
            // The copy writes values.size() floats without comparing that with the array's 4 n, so
            // the run has to return exactly four values per ray. An empty batch skips the copy and
            // returns an array of shape (0, 4).
            if (!values.empty()) std::copy(values.begin(), values.end(), out.mutable_data());
            return out;
        },
        kMicrowaveDoc, py::arg("active_mode"), py::arg("max_depth"), py::arg("air_temperature"),
        py::arg("atmosphere_tau"), py::arg("soil_count"), py::arg("vegetation_count"), py::arg("trunk_count"),
        py::arg("response_table_size"), py::arg("origins"), py::arg("directions"), py::arg("material_map"),
        py::arg("passive_soil_table"), py::arg("active_soil_table"), py::arg("smooth_soil_table"),
        py::arg("vegetation_parameters"), py::arg("trunk_parameters"), py::arg("trunk_response_table"),
        py::arg("trunk_dihedral_scattering"), py::arg("dihedral_ground_table"), py::arg("lut_info"),
        py::arg("mueller_lut"), py::arg("cosine_cdf"), py::arg("azimuth_cdf"));
    // Kept as a named lambda because its keywords come as a tuple shared with other bindings,
    // which std::apply unpacks into the def call at the end. The parameter order after the scene
    // must therefore match that tuple's order. Inside, the steps run from cheap to costly: integer
    // conversion, array shapes, value checks, the warning, the copies and finally the simulation.
    const auto simulate = [](VulkanSceneManager& scene, const CArray<float>& pulse_origins,
                             const CArray<float>& pulse_directions, const CArray<double>& pulse_times,
                             const binding::Int32Argument& pulse_count, float beam_half_angle_rad,
                             const binding::Int32Argument& beam_samples_per_dim, float pulse_energy, float sensor_area,
                             float range_resolution, float min_range, float max_range,
                             const binding::Int32Argument& num_wavelengths, float pulse_fwhm_ns, float peak_threshold,
                             const binding::Int32Argument& max_returns_per_pulse, bool direct_mode) {
        // Converted first, since each array length below is measured against it. The name is
        // passed along so that the error for a number outside the int32 range can say which
        // argument was meant.
        const std::int32_t num_pulses = pulse_count.get("num_pulses");
        // The remaining integer arguments go in unconverted, so their range errors too are raised
        // while the settings are put together, ahead of the array checks.
        const LidarSettings settings = binding::lidar_settings_of(
            beam_half_angle_rad, beam_samples_per_dim, pulse_energy, sensor_area, range_resolution, min_range,
            max_range, num_wavelengths, pulse_fwhm_ns, peak_threshold, max_returns_per_pulse, direct_mode);
        // The cast comes before the multiplication because the product can leave the int32 range:
        // 715827883 pulses times 3 is 2147483649, two past the largest int32. A negative count
        // gives a negative n3, which no array size equals, so it is refused just below. A count of
        // 0 gives 0, which empty flat arrays satisfy, so this test does not refuse it.
        const py::ssize_t n3 = static_cast<py::ssize_t>(num_pulses) * 3;
        // The number of dimensions is tested as well as the size: for two pulses a flat array of 6
        // values passes, while one of shape (2, 3) is refused although it also holds 6.
        if (pulse_origins.ndim() != 1 || pulse_directions.ndim() != 1 || pulse_origins.size() != n3 ||
            pulse_directions.size() != n3) {
            throw py::value_error("pulse_origins and pulse_directions must be flat arrays with num_pulses * 3 values");
        }
        // Must precede the pulse check that follows, which is handed the three arrays with
        // num_pulses as their common length and could otherwise read past a short one.
        if (pulse_times.ndim() != 1 || pulse_times.size() != num_pulses)
            throw py::value_error("pulse_times must have num_pulses values");
        // This check and the two after it give nothing back that is used, so they can refuse only
        // by throwing. They stand before the request is filled, so a bad pulse, beam angle or
        // range window costs neither the copies nor work on the device.
        check_lidar_pulse_rays(binding::lidar_pulses_of(pulse_origins, pulse_directions, pulse_times, num_pulses));
        check_lidar_beam_half_angle(beam_half_angle_rad);
        // Takes the assembled settings, not the single arguments, so the window it judges is the
        // one the simulation will use.
        check_lidar_range_window(settings);
        // Placed after the checks above, so a call they refuse does not warn about the scene
        // first. The string gives the warning the name under which Python users know this method.
        binding::warn_surface_parameters(scene.content(), "VulkanSceneManager.simulate_lidar");
        // The request owns its pulses: assign copies the elements into vectors, so the simulation
        // does not depend on the caller's NumPy arrays staying unchanged. Each pair of pointers
        // spans size() elements, which relies on the values lying next to one another in memory.
        VulkanLidarRequest r;
        // Times remain in double precision. Just above 1 s neighbouring float32 values are about
        // 119 ns apart, in which light covers some 36 m, so narrowing them would blur the arrival
        // times far beyond a range bin.
        r.times.assign(pulse_times.data(), pulse_times.data() + pulse_times.size());
        r.directions.assign(pulse_directions.data(), pulse_directions.data() + pulse_directions.size());
        r.origins.assign(pulse_origins.data(), pulse_origins.data() + pulse_origins.size());
        r.num_pulses = num_pulses;
        r.settings = settings;
        // Not const, because the result is moved into the dict at the end.
        LidarResult result = simulate_lidar(scene, r);
        // A nonzero flag word means the transport was aborted on the device, so the energies
        // gathered so far are not returned as if they were complete. The exception carries the
        // execution metadata, a message made from the flags and the flags themselves. The test has
        // to stay ahead of the return, which gives the result away.
        if (result.native_error_flags != 0) {
            binding::raise_feature_unavailable(result.execution,
                                               transport_abort_message(result.native_error_flags),
                                               result.native_error_flags);
        }
        // Passing the result by move lets the dict builder take over its buffers, which can be
        // large (pulses times bins times wavelengths); nothing may read result after this.
        return binding::lidar_result_dict(std::move(result));
    };
    // self is the scene: the shared keywords without it.
    std::apply([&](const auto&... keywords) { cls.def("simulate_lidar", simulate, kSimulateLidarDoc, keywords...); },
               binding::lidar_keyword_arguments());
}

// Registers a free function on the module, since this check works from a context, a shader path
// and a parameter dict and needs no built scene.
void bind_water_lidar_debug(py::module_& m) {
    // The closing py::pos_only() makes the three arguments positional only: their names appear in
    // the signature, but a call such as context=... raises a TypeError.
    m.def(
        "_debug_homogeneous_water_lidar_vulkan",
        [](VulkanContext& context, const std::string& spirv_path, const py::dict& parameters) {
            // Parsed before the device is touched, so a bad parameter dict raises its error
            // without a pipeline being made.
            const WaterLidarParameters record = binding::parse_water_lidar_parameters(parameters);
            // The context is used by reference for the length of the call. The label tells the
            // shared dict builder which backend produced the numbers; the rest of the dict takes
            // its form from that builder, which is what lets a test compare it key by key with the
            // CPU check.
            return binding::make_water_lidar_debug_dict(run_bathymetric_lidar(context, spirv_path, record),
                                                        "vulkan");
        },
        kWaterLidarDoc, py::arg("context"), py::arg("spirv_path"), py::arg("parameters"), py::pos_only());
}

}  // namespace vorn::vulkan
