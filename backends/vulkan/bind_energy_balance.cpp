// The energy-balance and leaf radiative-transfer methods of VulkanSceneManager:
// arrays in, the workflow on the calling thread (interpreter lock held),
// float32 arrays out.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <vector>

#include "backends/vulkan/module_body.h"
#include "backends/vulkan/scene_manager.h"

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
}

}  // namespace vorn::vulkan
