// trace_closest on VulkanSceneManager and the module functions.
#include <pybind11/numpy.h>

#include "backends/vulkan/module_body.h"
#include "backends/vulkan/scene_manager.h"
#include "core/binding/interrupts.h"
#include "core/binding/trace_result.h"

namespace py = pybind11;

namespace vorn::vulkan {

namespace {

py::dict trace_closest(VulkanSceneManager& scene, const binding::RayArray& origins,
                       const binding::RayArray& directions, float t_min, float t_max) {
    const binding::RayRows in = binding::read_ray_rows(origins, directions);
    const std::size_t n = in.count;
    std::vector<TraceRay> rays(n);
    for (std::size_t i = 0; i < n; ++i) {
        TraceRay& r = rays[i];
        for (std::size_t k = 0; k < 3; ++k) {
            r.origin[k] = in.origins[3 * i + k];
            r.direction[k] = in.directions[3 * i + k];
        }
        r.t_min = t_min;
        r.t_max = t_max;
        r.mask = 255;
    }
    // In pieces, with a look for Ctrl-C between them.
    std::vector<TraceHit> hits;
    hits.reserve(n);
    binding::for_each_chunk(n, [&](std::size_t first, std::size_t count) {
        const auto begin = rays.begin() + static_cast<std::ptrdiff_t>(first);
        const std::vector<TraceHit> part =
            scene.trace_closest(std::vector<TraceRay>(begin, begin + static_cast<std::ptrdiff_t>(count)));
        hits.insert(hits.end(), part.begin(), part.end());
    });
    const auto rows = static_cast<py::ssize_t>(n);
    const py::ssize_t bands = std::max<std::int32_t>(scene.num_bands(), 0);
    binding::TraceColumns columns(n);
    py::array_t<float> reflectance({rows, bands});
    auto rr = reflectance.mutable_unchecked<2>();
    for (py::ssize_t i = 0; i < rows; ++i) {
        const TraceHit& h = hits[static_cast<std::size_t>(i)];
        columns.set(static_cast<std::size_t>(i),
                    {h.t,
                     h.instance_id,
                     h.primitive_id,
                     h.global_primitive_id,
                     h.hit,
                     h.back_face,
                     {h.shading_normal[0], h.shading_normal[1], h.shading_normal[2]},
                     {h.geometric_normal[0], h.geometric_normal[1], h.geometric_normal[2]},
                     h.material_id});
        for (py::ssize_t b = 0; b < bands; ++b)
            rr(i, b) = h.hit ? scene.lookup_lidar_material_reflectance(h.material_id, static_cast<std::int32_t>(b),
                                                                       h.back_face)
                             : 0.0f;
    }
    py::dict out = columns.to_dict();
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
