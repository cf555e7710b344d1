// The energy-balance and leaf radiative-transfer methods of VulkanSceneManager:
// arrays in, the workflow on the calling thread (interpreter lock held),
// float32 arrays out.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "backends/vulkan/module_body.h"
#include "backends/vulkan/scene_manager.h"
#include "core/binding/results.h"

namespace py = pybind11;

namespace vorn::vulkan {

namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

std::vector<float> flat_copy(const FloatArray& a) {
    return std::vector<float>(a.data(), a.data() + a.size());
}

py::array_t<float> one_dimensional(const std::vector<float>& v) {
    py::array_t<float> out(static_cast<py::ssize_t>(v.size()));
    if (!v.empty()) std::memcpy(out.mutable_data(), v.data(), sizeof(float) * v.size());
    return out;
}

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
    if (obj.is_none()) return {};
    return flat_copy(obj.cast<FloatArray>());
}

// The directional sky as [n_bands, 16, 32]; None is empty.
std::vector<float> directional_sky(const py::object& obj, std::int32_t n_bands) {
    if (obj.is_none()) return {};
    const FloatArray table = obj.cast<FloatArray>();
    if (table.ndim() != 3 || table.shape(0) != n_bands || table.shape(1) != 16 || table.shape(2) != 32)
        throw std::runtime_error("sky_directional_table must have shape [n_bands, 16, 32]");
    return flat_copy(table);
}

// A band-major (B, P) array of `v`, or (0, 0) when the run did not produce it.
template <typename T>
py::array_t<T> band_rows(const std::vector<T>& v, std::int64_t bands, std::int64_t n) {
    const bool made = !v.empty() && static_cast<std::int64_t>(v.size()) == bands * n;
    py::array_t<T> out({static_cast<py::ssize_t>(made ? bands : 0), static_cast<py::ssize_t>(made ? n : 0)});
    if (made) std::memcpy(out.mutable_data(), v.data(), sizeof(T) * v.size());
    return out;
}

template <typename T>
py::array_t<T> per_primitive(const std::vector<T>& v, std::int64_t n) {
    py::array_t<T> out(static_cast<py::ssize_t>(n));
    if (n > 0) std::memset(out.mutable_data(), 0, sizeof(T) * static_cast<std::size_t>(n));
    if (!v.empty()) std::memcpy(out.mutable_data(), v.data(), sizeof(T) * std::min<std::size_t>(v.size(), n));
    return out;
}

const char* const kMultibandDoc = R"doc(Absorbed shortwave on the faces of every scene primitive in many bands.

Each primitive sends ``n_samples`` cosine-weighted rays from uniform points on
each face; every ray is followed backwards through up to ``max_depth``
scattering surfaces and the periodic cell's walls, gathering the sky on
escape and the sun single-scattered at every surface it meets. The face
absorbs (1 - R - T) of what arrives, plus the direct sun behind a shadow test.
Surfaces take R and T from their Lambertian or diffuse-transmitter closure;
other materials from the split optics, else from ``sw_albedos`` (R, T = 0).
Bands run in blocks of 32 per dispatch; the scene's compiler Field-program
requirements are checked first (their quantity 6 asks for the absorption
partition). Scenes with optical media are refused.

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
    not built or has optical media, or ``sky_directional_table`` has another
    shape.
ValueError
    A count is below 1, the sun or sky arrays do not hold B values, the
    albedos or split optics have another length, the sun direction is zero,
    a primitive has an RPV or water surface, or an input value is not finite
    (the message names it).
)doc";

}  // namespace

void bind_scene_manager_energy_balance(py::module_&, SceneManagerClass& cls) {
    using S = VulkanSceneManager;
    cls.def(
        "run_energy_balance_gpu",
        [](S& s, std::int32_t band_type, std::int32_t n_samples, float sun_irradiance, float sky_diffuse_radiance,
           float sky_lw_radiance, float sun_dir_x, float sun_dir_y, float sun_dir_z, bool two_sided,
           const FloatArray& sw_albedos) {
            const EnergyBalanceSides sides =
                s.run_energy_balance_single(band_type, n_samples, sun_irradiance, sky_diffuse_radiance,
                                            sky_lw_radiance, sun_dir_x, sun_dir_y, sun_dir_z, two_sided,
                                            flat_copy(sw_albedos));
            return py::make_tuple(one_dimensional(sides.top), one_dimensional(sides.bottom));
        },
        kEnergyBalanceDoc, py::arg("band_type"), py::arg("n_samples"), py::arg("sun_irradiance"),
        py::arg("sky_diffuse_radiance"), py::arg("sky_lw_radiance"), py::arg("sun_dir_x"), py::arg("sun_dir_y"),
        py::arg("sun_dir_z"), py::arg("two_sided"), py::arg("sw_albedos") = py::array_t<float>(0));
    cls.def(
        "run_energy_balance_multiband_gpu",
        [](S& s, std::int32_t n_bands, std::int32_t n_samples, const FloatArray& sun_irradiance,
           const FloatArray& sky_diffuse_radiance, float sun_dir_x, float sun_dir_y, float sun_dir_z, bool two_sided,
           const FloatArray& sw_albedos, const py::object& sky_directional_table, std::int32_t max_depth,
           const py::object& sw_reflectance, const py::object& sw_back_reflectance,
           const py::object& sw_transmittance) {
            const std::vector<float> table = directional_sky(sky_directional_table, n_bands);
            const std::vector<float> transmittance = optional_copy(sw_transmittance);
            const std::vector<float> back_reflectance = optional_copy(sw_back_reflectance);
            const std::vector<float> reflectance = optional_copy(sw_reflectance);
            const EnergyBalanceResult r = s.run_energy_balance_multiband_gpu(
                n_bands, n_samples, max_depth, flat_copy(sun_irradiance), flat_copy(sky_diffuse_radiance), table,
                sun_dir_x, sun_dir_y, sun_dir_z, two_sided, flat_copy(sw_albedos), reflectance, back_reflectance,
                transmittance);
            const std::int64_t P = s.n_primitives(), B = n_bands;
            py::tuple payload = py::make_tuple(
                band_rows(r.top, B, P), band_rows(r.bottom, B, P), band_rows(r.direct_top, B, P),
                band_rows(r.direct_bottom, B, P), per_primitive(r.sunlit_fraction, P),
                band_rows(r.partitioned_top, B, P), band_rows(r.partitioned_bottom, B, P),
                band_rows(r.partitioned_direct_top, B, P), band_rows(r.partitioned_direct_bottom, B, P),
                per_primitive(r.partition_mask, P));
            return binding::make_payload_result(payload, r.execution);
        },
        kMultibandDoc, py::arg("n_bands"), py::arg("n_samples"), py::arg("sun_irradiance"),
        py::arg("sky_diffuse_radiance"), py::arg("sun_dir_x"), py::arg("sun_dir_y"), py::arg("sun_dir_z"),
        py::arg("two_sided"), py::arg("sw_albedos") = py::array_t<float>(0),
        py::arg("sky_directional_table") = py::none(), py::arg("max_depth") = 8,
        py::arg("sw_reflectance") = py::none(), py::arg("sw_back_reflectance") = py::none(),
        py::arg("sw_transmittance") = py::none());
}

}  // namespace vorn::vulkan
