// The energy-balance and leaf radiative-transfer methods of VulkanSceneManager:
// arrays in, the workflow on the calling thread (interpreter lock held),
// float32 arrays out.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <vector>

#include "backends/vulkan/module_body.h"
#include "backends/vulkan/scene_manager.h"
#include "core/binding/array_readers.h"
#include "core/binding/payload_arrays.h"
#include "core/binding/results.h"
#include "core/binding/surface_parameter_warning.h"
#include "core/capabilities/energy_balance_light.h"

namespace py = pybind11;

namespace vorn::vulkan {

namespace {

using binding::CArray;
using binding::values_of;
using binding::band_rows;
using binding::one_dimensional;
using binding::per_item;

// This text becomes the Python docstring of the single-band method. Argument names and defaults
// are set separately in the py::arg list of the binding below, so a change to one has to be
// carried to the other by hand.
const char* const kEnergyBalanceDoc = R"doc(Irradiance on the faces of every scene primitive in one band.

Each primitive (triangle, in world-primitive order: instances in order, then
each instance's triangles) sends ``n_samples`` cosine-weighted rays from
uniform points on each face and sees only the first surface or the sky:

* longwave (``band_type=1``): the sky radiance ``sky_lw_radiance`` or the hit
  surface's emission, emissivity x sigma T^4 / pi, from the scene's primitive
  temperatures (else the material's temperature) and emissivities (else 0.97);
* shortwave (``band_type=0``): the sky radiance ``sky_diffuse_radiance``, the
  sky and sun a hit surface reflects once as a Lambertian reflector of albedo
  ``sw_albedos[p]``, plus the direct sun ``sun_irradiance * max(n . s, 0)``
  behind a shadow test.

Primitives that bound an optical medium keep 0. The run makes no
Field-program check; it runs on the calling thread and returns when the
device has finished.

Parameters
----------
band_type : int
    0 shortwave, 1 longwave.
n_samples : int
    Rays per face and primitive, at least 1.
sun_irradiance : float
    Sun irradiance on a plane normal to the beam, W m-2 (shortwave only).
sky_diffuse_radiance : float
    Isotropic shortwave sky radiance, W m-2 sr-1.
sky_lw_radiance : float
    Isotropic longwave sky radiance, W m-2 sr-1.
sun_dir_x, sun_dir_y, sun_dir_z : float
    Direction towards the sun, any non-zero length.
two_sided : bool
    Also compute the back face (against the winding normal).
sw_albedos : numpy.ndarray of float32, shape (P,) or (0,)
    Shortwave albedo of each primitive as a reflector; empty: black.

Returns
-------
tuple of numpy.ndarray
    ``(top, bottom)``, float32, W m-2: ``top`` has shape (P,); ``bottom`` has
    shape (P,) when ``two_sided`` and (0,) otherwise. P is ``n_primitives()``.

Raises
------
RuntimeError
    The scene is not built.
ValueError
    ``band_type`` is not 0 or 1, ``n_samples`` is below 1, the sun direction
    is zero, ``sw_albedos`` is neither empty nor one value per primitive, or a
    sun, sky or albedo value is not finite (the message names it).
)doc";

// An optional array argument, every element in C order; None is empty.
std::vector<float> optional_copy(const py::object& obj) {
    // An empty vector stands for "not given" from here on, so a caller who passes an array without
    // elements gets the same run as one who passes None.
    if (obj.is_none()) return {};
    // No shape is tested, so (B, P) and (B * P,) inputs both arrive as the same band-major run of
    // values. With B = 2 and P = 3, the value of band 1 and primitive 2 is element 1 * 3 + 2 = 5
    // either way. The cast may build a converted temporary, which lives until values_of has read
    // it.
    return values_of(obj.cast<CArray<float>>());
}

// The directional sky as [n_bands, 16, 32]; None is empty.
std::vector<float> directional_sky(const py::object& obj, std::int32_t n_bands) {
    if (obj.is_none()) return {};
    // Holding the array in a local keeps a converted copy alive through the shape test and the
    // read that follow.
    const CArray<float> table = obj.cast<CArray<float>>();
    // The dimension count is tested first because shape(i) raises an index error of its own for a
    // missing axis. The grid size is fixed: 16 rows in steps of 6 degrees run from 0 to 90, both
    // ends included, while 32 columns in steps of 11.25 degrees end at 348.75, so the column at
    // 360 is not repeated.
    if (table.ndim() != 3 || table.shape(0) != n_bands || table.shape(1) != 16 || table.shape(2) != 32)
        throw std::runtime_error("sky_directional_table must have shape [n_bands, 16, 32]");
    // The flat result has n_bands * 512 values with azimuth running fastest: band b, row z and
    // column a sit at (b * 16 + z) * 32 + a. Band 1, row 2, column 3 is therefore element 579.
    return values_of(table);
}

// The docstring leaves the default of max_depth to the signature, which pybind11 generates from
// the py::arg list. The order of the ten payload entries described here is a contract with Python
// callers, who index them by position, and it has to match the tuple built in the binding.
const char* const kMultibandDoc = R"doc(Absorbed shortwave on the faces of every scene primitive in many bands.

Each primitive sends ``n_samples`` cosine-weighted rays from uniform points on
each face; every ray is followed backwards through up to ``max_depth``
scattering surfaces, the scene's optical media (attenuated by their
directional extinction, leaf area density times G, or a homogeneous medium's
majorant) and the periodic cell's walls, gathering the sky on escape and the
sun single-scattered at every surface it meets, behind the media's
transmittance. The face absorbs (1 - R - T) of what arrives, plus the direct
sun through the same media; primitives that bound a medium keep 0.
Lambertian and diffuse-transmitter surfaces take R and T from their
closure; RPV and water surfaces reflect by their BRDF (R(w) for light from
direction w, the directional-hemispherical reflectance, and no T; black where
a parameter lies outside its range); other materials take them from the
split optics, else from ``sw_albedos`` (R, T = 0).
Bands run in blocks of 32 per dispatch; the scene's compiler Field-program
requirements are checked first (their quantity 6 asks for the absorption
partition).

Parameters
----------
n_bands : int
    Number of bands B, at least 1.
n_samples : int
    Rays per face and primitive, at least 1.
sun_irradiance : numpy.ndarray of float32, shape (B,)
    Sun irradiance on a plane normal to the beam per band, W m-2 (nm-1).
sky_diffuse_radiance : numpy.ndarray of float32, shape (B,)
    Isotropic sky radiance per band, W m-2 sr-1 (nm-1); replaced by the
    directional table where one is given.
sun_dir_x, sun_dir_y, sun_dir_z : float
    Direction towards the sun, any non-zero length.
two_sided : bool
    Also compute the back faces.
sw_albedos : numpy.ndarray of float32, shape (B * P,) or (0,)
    Band-major reflectance of each primitive on both faces, without split optics.
sky_directional_table : array_like of float32, shape (B, 16, 32), optional
    Sky radiance per band in 16 zenith rows (0 to 90 degrees in steps of 6) of
    32 azimuth columns (steps of 11.25 degrees from -y towards +x).
max_depth : int
    Scattering surfaces per path, at least 1.
sw_reflectance, sw_back_reflectance, sw_transmittance : array_like of float32, shape (B * P,), optional
    Split optics of every primitive, band-major; all three or none.

Returns
-------
dict
    ``"payload"``: a tuple of ten arrays (P = ``n_primitives()``), W m-2
    (nm-1): 0 top (B, P); 1 bottom (B, P), (0, 0) unless ``two_sided``;
    2 direct top (B, P), the unshadowed beam the face absorbs; 3 direct bottom
    (B, P) or (0, 0); 4 sunlit fraction (P,), dimensionless; 5 to 8 the same
    four weighted by the absorption partition, (0, 0) outside partition mode
    (the bottom ones also unless ``two_sided``); 9 ``partition_flags`` (P,)
    uint8, 1 where the primitive's material has an absorption partition.
    ``"_execution"``: the execution record.

Raises
------
RuntimeError
    The Field-program requirements are missing or not covered, the scene is
    not built, ``sky_directional_table`` has another shape, or a path cannot
    be traced through the media (too many boundaries on one ray, more than
    eight media around one point).
ValueError
    A count is below 1, the sun or sky arrays do not hold B values, the
    albedos or split optics have another length, the sun direction is zero,
    or an input value is not finite (the message names it).
)doc";

// The shape errors listed here under RuntimeError are raised in the binding itself, before the
// request is built. A mismatch between the two active id arrays is raised there too, but as a
// ValueError, so both exception lists have to follow the checks in the lambda.
const char* const kTurbidLeafRrtDoc = R"doc(Radiation absorbed by leaf samples inside the scene's turbid media.

From every sample, ``rays_per_sample`` cosine-distributed rays go into each
hemisphere of its leaf and are followed backwards through leaf collisions
(leaf normals drawn from the medium's leaf angle distribution), mesh surfaces,
medium boundaries and the periodic cell's walls, for at most ``max_depth``
events; the sun is gathered at every scattering event behind the media's
transmittance and the sky on escape. A mesh surface scatters about its
shading normal, with the optics of the side that normal shows the ray. In
``thermal_mode`` leaves and surfaces emit instead: leaves the instance's
longwave radiance with its emissivity, surfaces their instance's radiance
where it is positive, else the scene's temperature of their primitive (with
the primitive's emissivity where the scene gives one). The sample's faces
absorb 1 - R - T of what arrives (its medium's optics from the tables below,
capped to R + T <= 1; NaN for a medium past the tables whose material has no
valid closure), plus the direct sun. The walk is the one of
``run_turbid_leaf_rrt_cpu``, which draws the same random numbers. Every argument, id and range is checked and the
scene's compiler Field-program requirements are checked against
turbid_leaf_rrt.spv before any device work. The run goes out in submissions
sized to take about a twentieth of a second each (a sample's rays may span
several), and Ctrl-C is honoured between submissions.

Parameters
----------
positions : numpy.ndarray of float32, shape (N, 3)
    Sample positions, m (scene units).
normals : numpy.ndarray of float32, shape (N, 3)
    Upper-face normals of the leaves, any non-zero length.
medium_ids : numpy.ndarray of int32, shape (N,)
    Optical medium holding each sample, -1 for none.
instance_ids : numpy.ndarray of int32, shape (N,)
    Scene instance of each sample's medium region (its hull), -1 for none.
active_medium_offsets : numpy.ndarray of int32, shape (N + 1,)
    Sample s is in the media of entries [off[s], off[s + 1]) of the two
    arrays below; an empty range means its own medium alone. Non-decreasing,
    from 0 up to their length.
active_medium_ids, active_instance_ids : numpy.ndarray of int32, shape (E,)
    Media and hull instances of those ranges.
n_bands : int
    Number of bands B, 1 to 128.
rays_per_sample : int
    Rays per hemisphere, sample and band, at least 1.
max_depth : int
    Events per reverse walk, at least 1.
sun_irradiance : numpy.ndarray of float32, shape (B,)
    Sun irradiance on a plane normal to the beam, W m-2 (nm-1).
sky_diffuse_radiance : numpy.ndarray of float32, shape (B,)
    Isotropic sky radiance, W m-2 sr-1 (nm-1); replaced by the directional
    table where one is given.
sky_directional_table : array_like of float32, shape (B, 16, 32), optional
    Sky radiance in 16 zenith rows of 32 azimuth columns per band.
medium_reflectance, medium_back_reflectance, medium_transmittance : numpy.ndarray of float32, shape (M * B,)
    Leaf optics of media 0 .. M - 1, medium-major; media from M on take
    their material's optics.
thermal_mode : bool
    Trace thermal emission in place of the sun and sky.
instance_lw_radiance : numpy.ndarray of float32, shape (K,) or (0,)
    Thermal mode: longwave radiance each instance's leaves emit, W m-2 sr-1.
instance_emissivity : numpy.ndarray of float32, shape (K,) or (0,)
    Thermal mode: leaf emissivity per instance; empty: 0.98.
sun_dir_x, sun_dir_y, sun_dir_z : float
    Direction towards the sun, any non-zero length.

Returns
-------
dict
    ``"payload"``: (top, bottom, direct_top, direct_bottom,
    sunlit_probability). The first four are float32 (B, N), W m-2 (nm-1):
    irradiance absorbed by the upper and lower faces, and the direct sun they
    absorb unattenuated by leaves (0 behind a mesh surface);
    ``sunlit_probability`` is float32 (N,), the sun beam's transmittance to the
    sample (0 behind a mesh surface). ``"_execution"``: the execution record.

Raises
------
RuntimeError
    An array has another shape, ``n_bands`` is below 1, the scene is not
    built, the Field-program requirements are missing or not covered, or a
    walk cannot be traced through the media.
ValueError
    ``n_bands`` above 128, a count below 1, arrays of other lengths, offsets
    that decrease or leave the active arrays, ids naming no medium or
    instance of the scene, a zero sun direction or normal, or a non-finite
    input (the message names it).
)doc";

// A float32 or int32 array's dimension count and extents.
template <typename A>
bool shaped(const A& a, std::initializer_list<py::ssize_t> extents) {
    // This has to come before the loop, since shape(i) is valid only for i below ndim. It also
    // tells a flat array from a table: 15 values in one dimension do not pass for {-1, 3},
    // although they would fill five rows.
    if (a.ndim() != static_cast<py::ssize_t>(extents.size())) return false;
    py::ssize_t i = 0;
    for (py::ssize_t e : extents) {
        // A negative extent accepts any length on that axis. {-1, 3} passes for (5, 3) and for (0,
        // 3) but not for (5, 4), and the caller then reads the free length from the array.
        if (e >= 0 && a.shape(i) != e) return false;
        ++i;
    }
    return true;
}

}  // namespace

// Adds three methods to a class object that the caller has already created; the module handle is
// not needed for that. Each lambda turns Python arguments into plain vectors or pointers, makes
// one blocking call on the scene manager and wraps the returned vectors as arrays. C++ exceptions
// thrown on the way leave through pybind11's translation, std::runtime_error as RuntimeError and
// py::value_error as ValueError.
void bind_scene_manager_energy_balance(py::module_&, SceneManagerClass& cls) {
    using S = VulkanSceneManager;
    // pybind11 converts a default value to a Python object once, when the method is defined, so
    // the zero-length array for sw_albedos is shared by all calls that omit it. The lambda takes
    // it as const and passes on its values, which keeps that sharing harmless.
    cls.def(
        "run_energy_balance_gpu",
        [](S& s, std::int32_t band_type, std::int32_t n_samples, float sun_irradiance, float sky_diffuse_radiance,
           float sky_lw_radiance, float sun_dir_x, float sun_dir_y, float sun_dir_z, bool two_sided,
           const CArray<float>& sw_albedos) {
            // Five float arguments and then three sun components follow one another with the same
            // type, so a swapped pair would compile without complaint. Their order has to stay
            // that of run_energy_balance_single.
            const EnergyBalanceSides sides =
                s.run_energy_balance_single(band_type, n_samples, sun_irradiance, sky_diffuse_radiance,
                                            sky_lw_radiance, sun_dir_x, sun_dir_y, sun_dir_z, two_sided,
                                            values_of(sw_albedos));
            // Both arrays are returned whatever two_sided says, so Python code can unpack two
            // values from every call; in a one-sided run the second has length zero.
            return py::make_tuple(one_dimensional(sides.top), one_dimensional(sides.bottom));
        },
        kEnergyBalanceDoc, py::arg("band_type"), py::arg("n_samples"), py::arg("sun_irradiance"),
        py::arg("sky_diffuse_radiance"), py::arg("sky_lw_radiance"), py::arg("sun_dir_x"), py::arg("sun_dir_y"),
        py::arg("sun_dir_z"), py::arg("two_sided"), py::arg("sw_albedos") = py::array_t<float>(0));
    // The three split-optics arguments and the sky table default to None and are taken as plain
    // objects, so that None can be told from an array before any conversion. The albedos use a
    // zero-length array for the same purpose and can therefore be typed as an array directly.
    cls.def(
        "run_energy_balance_multiband_gpu",
        [](S& s, std::int32_t n_bands, std::int32_t n_samples, const CArray<float>& sun_irradiance,
           const CArray<float>& sky_diffuse_radiance, float sun_dir_x, float sun_dir_y, float sun_dir_z, bool two_sided,
           const CArray<float>& sw_albedos, const py::object& sky_directional_table, std::int32_t max_depth,
           const py::object& sw_reflectance, const py::object& sw_back_reflectance,
           const py::object& sw_transmittance) {
            // Runs before any argument is examined, so a warning about the scene's surface
            // parameters can appear even when the call is then refused.
            binding::warn_surface_parameters(s.content(), "VulkanSceneManager.run_energy_balance_multiband_gpu");
            // The table is converted ahead of the light check because that check reads its values.
            // A wrong table shape is thus reported before a non-finite irradiance or a zero sun
            // direction.
            const std::vector<float> table = directional_sky(sky_directional_table, n_bands);
            // Whether all three optics arrays were given, and with matching lengths, is not tested
            // here: the vectors are handed on as they are, with an empty one marking an omitted
            // argument. If several cannot be converted, the error for sw_transmittance comes
            // first, as it is converted first.
            const std::vector<float> transmittance = optional_copy(sw_transmittance);
            const std::vector<float> back_reflectance = optional_copy(sw_back_reflectance);
            const std::vector<float> reflectance = optional_copy(sw_reflectance);
            // Checks the light before the scene is asked to run, so bad sun or sky input is
            // reported ahead of whatever the run itself may raise. It is given lengths but no band
            // count, so comparing the arrays with n_bands has to happen elsewhere. Without a sky
            // table the vector is empty, and the size 0 passed with its pointer says that nothing
            // may be read through it.
            check_energy_balance_light(sun_irradiance.data(), static_cast<std::uint64_t>(sun_irradiance.size()),
                                       sky_diffuse_radiance.data(),
                                       static_cast<std::uint64_t>(sky_diffuse_radiance.size()), table.data(),
                                       table.size(), sun_dir_x, sun_dir_y, sun_dir_z);
            // max_depth moves up to third place here, whereas the Python signature has it after
            // the sky table. The first three arguments are all int32, so the compiler would not
            // notice them in another order.
            const EnergyBalanceResult r = s.run_energy_balance_multiband_gpu(
                n_bands, n_samples, max_depth, values_of(sun_irradiance), values_of(sky_diffuse_radiance), table,
                sun_dir_x, sun_dir_y, sun_dir_z, two_sided, values_of(sw_albedos), reflectance, back_reflectance,
                transmittance);
            // Both extents are widened to 64 bits because a product of them can pass the int32
            // limit of 2147483647: 128 bands on 20000000 primitives make 2560000000 values.
            const std::int64_t P = s.n_primitives(), B = n_bands;
            // The caller does not ask for partition mode; it is recognised from the result, by
            // whether the run filled the partitioned top faces.
            const bool partitioned = !r.partitioned_top.empty();
            // The flag at the end of each band_rows call says whether that table belongs to this
            // run; a false flag gives the (0, 0) shape. With B = 4 and P = 10, a one-sided run
            // without partition returns (4, 10), (0, 0), (4, 10), (0, 0), (10,), then four times
            // (0, 0), then (10,). The length of the tuple stays at ten in every mode, so positions
            // do not shift.
            py::tuple payload = py::make_tuple(
                band_rows(r.top, B, P, true), band_rows(r.bottom, B, P, two_sided), band_rows(r.direct_top, B, P, true),
                band_rows(r.direct_bottom, B, P, two_sided), per_item(r.sunlit_fraction, P),
                band_rows(r.partitioned_top, B, P, partitioned),
                band_rows(r.partitioned_bottom, B, P, partitioned && two_sided),
                band_rows(r.partitioned_direct_top, B, P, partitioned),
                band_rows(r.partitioned_direct_bottom, B, P, partitioned && two_sided),
                per_item(r.partition_mask, P));
            // The execution record travels beside the payload instead of inside it, which leaves
            // the tuple to numerical results alone.
            return binding::make_payload_result(payload, r.execution);
        },
        kMultibandDoc, py::arg("n_bands"), py::arg("n_samples"), py::arg("sun_irradiance"),
        py::arg("sky_diffuse_radiance"), py::arg("sun_dir_x"), py::arg("sun_dir_y"), py::arg("sun_dir_z"),
        py::arg("two_sided"), py::arg("sw_albedos") = py::array_t<float>(0),
        py::arg("sky_directional_table") = py::none(), py::arg("max_depth") = 8,
        py::arg("sw_reflectance") = py::none(), py::arg("sw_back_reflectance") = py::none(),
        py::arg("sw_transmittance") = py::none());
    // Required arguments follow defaulted ones here, which pybind11 allows although a Python def
    // would not. A caller who wants the default of rays_per_sample or max_depth must therefore
    // pass sun_irradiance and what follows by keyword. The medium and instance tables have no
    // default, so even an unused one has to be given, as an empty array.
    cls.def(
        "run_turbid_leaf_rrt_gpu",
        [](S& s, const CArray<float>& positions, const CArray<float>& normals, const CArray<std::int32_t>& medium_ids,
           const CArray<std::int32_t>& instance_ids, const CArray<std::int32_t>& active_medium_offsets,
           const CArray<std::int32_t>& active_medium_ids, const CArray<std::int32_t>& active_instance_ids,
           std::int32_t n_bands, std::int32_t rays_per_sample, std::int32_t max_depth,
           const CArray<float>& sun_irradiance, const CArray<float>& sky_diffuse_radiance,
           const py::object& sky_directional_table, const CArray<float>& medium_reflectance,
           const CArray<float>& medium_back_reflectance, const CArray<float>& medium_transmittance, bool thermal_mode,
           const CArray<float>& instance_lw_radiance, const CArray<float>& instance_emissivity, float sun_dir_x,
           float sun_dir_y, float sun_dir_z) {
            binding::warn_surface_parameters(s.content(), "VulkanSceneManager.run_turbid_leaf_rrt_gpu");
            // The first axis is left free because this array sets the sample count; the shape
            // tests below then measure the other sample arrays against it.
            if (!shaped(positions, {-1, 3})) throw std::runtime_error("positions must have shape [n_leaf_samples, 3]");
            const py::ssize_t n = positions.shape(0);
            if (!shaped(normals, {n, 3})) throw std::runtime_error("normals must have the same [n_leaf_samples, 3] shape");
            if (!shaped(medium_ids, {n})) throw std::runtime_error("medium_ids must have shape [n_leaf_samples]");
            if (!shaped(instance_ids, {n})) throw std::runtime_error("instance_ids must have shape [n_leaf_samples]");
            // There is one offset more than there are samples, so that the last range has an end.
            // For two samples with offsets 0, 2, 3, sample 0 takes entries 0 and 1 and sample 1
            // takes entry 2. With no samples the array still holds one offset.
            if (!shaped(active_medium_offsets, {n + 1}))
                throw std::runtime_error("active_medium_offsets must have shape [n_leaf_samples + 1]");
            // Tested before the sky table is read, so that a count of zero or less is reported as
            // such and not as a table of the wrong shape. The upper limit is not tested at this
            // point.
            if (n_bands < 1) throw std::runtime_error("n_bands must be positive");
            TurbidLeafRrtRequest r;
            r.sky_directional_table = directional_sky(sky_directional_table, n_bands);
            // Entry i of both arrays describes one medium, so one shared count, n_active, has to
            // hold for the pair. Equal element counts are all that is compared here; the ids and
            // the offsets into them are not looked at.
            if (active_medium_ids.size() != active_instance_ids.size())
                throw py::value_error("Vulkan turbid leaf RRT active medium/instance id arrays must match");
            // These members are filled by position with pointers into the argument arrays, not
            // with copies. The arrays must stay alive and unchanged until the run returns, which
            // holds because the lambda's parameters own references and the call blocks. Running
            // the request on another thread after this function returns would need copies. Several
            // pointers share the int32 type, so two of them swapped would still compile.
            r.samples = {positions.data(),           normals.data(),           medium_ids.data(),
                         instance_ids.data(),        active_medium_offsets.data(), active_medium_ids.data(),
                         active_instance_ids.data()};
            // The request counts in 32 bits, so the cast keeps the value only up to 2147483647
            // samples; the same holds for the active entries below.
            r.n_samples = static_cast<std::int32_t>(n);
            r.n_active = static_cast<std::int32_t>(active_medium_ids.size());
            r.n_bands = n_bands;
            // Passed on without a range test here, as is max_depth; the binding's own checks cover
            // the array shapes and the lower bound of n_bands.
            r.rays_per_sample = rays_per_sample;
            r.max_depth = max_depth;
            r.sun_irradiance = values_of(sun_irradiance);
            r.sky_diffuse_radiance = values_of(sky_diffuse_radiance);
            r.medium_reflectance = values_of(medium_reflectance);
            r.medium_back_reflectance = values_of(medium_back_reflectance);
            r.medium_transmittance = values_of(medium_transmittance);
            // The flag does not change what is collected: sun, sky and longwave inputs are all
            // copied into the request in both modes.
            r.thermal_mode = thermal_mode;
            r.instance_lw_radiance = values_of(instance_lw_radiance);
            r.instance_emissivity = values_of(instance_emissivity);
            // The components are handed over as given, without scaling to unit length. If all
            // three are omitted, the defaults (0, 0, 1) put the sun along +z.
            r.sun_direction[0] = sun_dir_x;
            r.sun_direction[1] = sun_dir_y;
            r.sun_direction[2] = sun_dir_z;
            // The pointers in r.samples are last needed during this call; the result is a separate
            // object that the arrays below are made from.
            const TurbidLeafRrtResult out = s.run_turbid_leaf_rrt_gpu(r);
            const std::int64_t N = n, B = n_bands;
            // Bands form the first axis: 3 bands on 5 samples give (3, 5), with band b of sample s
            // at [b, s]. All four flags are true because this method has no two_sided option and
            // returns both leaf faces each time. The sunlit probability does not depend on the
            // band, so it has one value per sample.
            py::tuple payload = py::make_tuple(band_rows(out.top, B, N, true), band_rows(out.bottom, B, N, true),
                                               band_rows(out.direct_top, B, N, true),
                                               band_rows(out.direct_bottom, B, N, true),
                                               per_item(out.sunlit_probability, N));
            return binding::make_payload_result(payload, out.execution);
        },
        kTurbidLeafRrtDoc, py::arg("positions"), py::arg("normals"), py::arg("medium_ids"), py::arg("instance_ids"),
        py::arg("active_medium_offsets"), py::arg("active_medium_ids"), py::arg("active_instance_ids"),
        py::arg("n_bands"), py::arg("rays_per_sample") = 64, py::arg("max_depth") = 8, py::arg("sun_irradiance"),
        py::arg("sky_diffuse_radiance"), py::arg("sky_directional_table") = py::none(), py::arg("medium_reflectance"),
        py::arg("medium_back_reflectance"), py::arg("medium_transmittance"), py::arg("thermal_mode") = false,
        py::arg("instance_lw_radiance"), py::arg("instance_emissivity"), py::arg("sun_dir_x") = 0.0f,
        py::arg("sun_dir_y") = 0.0f, py::arg("sun_dir_z") = 1.0f);
}

}  // namespace vorn::vulkan
