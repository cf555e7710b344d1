// trace_closest on VulkanSceneManager and the module functions.
#include <pybind11/numpy.h>

#include "backends/vulkan/module_body.h"
#include "backends/vulkan/scene_manager.h"

namespace py = pybind11;

namespace vorn::vulkan {

namespace {

using F32Array = py::array_t<float, py::array::c_style | py::array::forcecast>;

py::dict trace_closest(VulkanSceneManager& scene, const F32Array& origins, const F32Array& directions, float t_min,
                       float t_max) {
    if (origins.ndim() != 2 || origins.shape(1) != 3 || directions.ndim() != 2 || directions.shape(1) != 3 ||
        origins.shape(0) != directions.shape(0))
        throw py::value_error("origins and directions must have matching shape (N, 3)");
    const auto n = static_cast<std::size_t>(origins.shape(0));
    std::vector<TraceRay> rays(n);
    const float* o = origins.data();
    const float* d = directions.data();
    for (std::size_t i = 0; i < n; ++i) {
        TraceRay& r = rays[i];
        for (int k = 0; k < 3; ++k) {
            r.origin[k] = o[3 * i + k];
            r.direction[k] = d[3 * i + k];
        }
        r.t_min = t_min;
        r.t_max = t_max;
        r.mask = 255;
    }
    const std::vector<TraceHit> hits = scene.trace_closest(rays);
    const auto rows = static_cast<py::ssize_t>(n);
    const py::ssize_t bands = std::max<std::int32_t>(scene.num_bands(), 0);
    py::array_t<float> t(rows), normal({rows, py::ssize_t{3}}), geometric({rows, py::ssize_t{3}}),
        reflectance({rows, bands});
    py::array_t<std::int32_t> instance_id(rows), primitive_id(rows), global_id(rows), material_id(rows);
    py::array_t<bool> hit(rows), back_face(rows);
    auto tt = t.mutable_unchecked<1>();
    auto nn = normal.mutable_unchecked<2>();
    auto gg = geometric.mutable_unchecked<2>();
    auto rr = reflectance.mutable_unchecked<2>();
    auto ii = instance_id.mutable_unchecked<1>();
    auto pp = primitive_id.mutable_unchecked<1>();
    auto gp = global_id.mutable_unchecked<1>();
    auto mm = material_id.mutable_unchecked<1>();
    auto hh = hit.mutable_unchecked<1>();
    auto bb = back_face.mutable_unchecked<1>();
    for (py::ssize_t i = 0; i < rows; ++i) {
        const TraceHit& h = hits[static_cast<std::size_t>(i)];
        tt(i) = h.t;
        ii(i) = h.instance_id;
        pp(i) = h.primitive_id;
        gp(i) = h.global_primitive_id;
        hh(i) = h.hit;
        bb(i) = h.back_face;
        mm(i) = h.material_id;
        for (py::ssize_t k = 0; k < 3; ++k) {
            nn(i, k) = h.shading_normal[k];
            gg(i, k) = h.geometric_normal[k];
        }
        for (py::ssize_t b = 0; b < bands; ++b)
            rr(i, b) = h.hit ? scene.lookup_lidar_material_reflectance(h.material_id, static_cast<std::int32_t>(b),
                                                                       h.back_face)
                             : 0.0f;
    }
    py::dict out;
    out["t"] = t;
    out["instance_id"] = instance_id;
    out["primitive_id"] = primitive_id;
    out["global_primitive_id"] = global_id;
    out["hit"] = hit;
    out["is_back_face"] = back_face;
    out["normal"] = normal;
    out["geometric_normal"] = geometric;
    out["material_id"] = material_id;
    out["reflectance"] = reflectance;
    return out;
}

}  // namespace

void bind_module_functions(py::module_& m, SceneManagerClass& cls) {
    cls.def("trace_closest", &trace_closest, py::arg("origins"), py::arg("directions"),
            py::arg("t_min") = 9.999999747378752e-05f, py::arg("t_max") = 1.0000000150474662e+30f);
    // _debug_turbid_samples_vulkan arrives with the Turbid sampler.
    m.def("list_vulkan_devices", &list_vulkan_devices);
}

}  // namespace vorn::vulkan
