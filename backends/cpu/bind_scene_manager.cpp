// Python class EmbreeSceneManager: the shared scene-content methods, then the
// CPU scene's own (media queries, process state, trace_closest). Every
// changing method takes the scene's change guard, which keeps changes away
// from a trace running without the interpreter lock.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <string>
#include <stdexcept>
#include <vector>

#include "backends/cpu/module_body.h"
#include "backends/cpu/scene/ray_queries.h"
#include "backends/cpu/scene/scene_manager.h"
#include "core/runtime/worker_pool.h"
#include "core/binding/interrupts.h"
#include "core/binding/scene_args.h"
#include "core/binding/scene_change.h"
#include "core/binding/scene_content_binding.h"
#include "core/binding/scene_docs.h"
#include "core/binding/media_binding.h"
#include "core/binding/thermal_state_binding.h"
#include "core/binding/trace_result.h"
#include "core/physics/turbid_medium.h"

namespace py = pybind11;

namespace vorn::embree {

namespace {

using binding::changing;

using Scene = EmbreeSceneManager;
py::dict trace(const Scene& s, const binding::CArray<float>& origins, const binding::CArray<float>& directions,
               float t_min, float t_max) {
    const binding::RayRows rays = binding::read_ray_rows(origins, directions, t_min, t_max);
    binding::TraceColumns columns(rays.count);
    {
        // One read of the scene for the whole batch, in pieces with a look
        // for Ctrl-C between them; each piece runs on every core.
        const int threads = runtime::resolve_thread_count(0);
        runtime::SharedHold guard;
        binding::for_each_chunk(rays.count, [&](std::size_t first, std::size_t count) {
            py::gil_scoped_release released;
            if (!guard) guard = s.lock_for_reading();
            trace_closest(s, rays.part(first, count), columns.rows().from(first), threads);
        });
    }
    return columns.to_dict();
}


}  // namespace

void bind_scene_manager(py::module_& m) {
    py::class_<Scene> cls(m, "EmbreeSceneManager");
    cls.def(py::init<>(), binding::scene_doc("__init__"));
    binding::def_scene_content_methods(cls, kEmbreeBackend);

    binding::def_media_methods(cls);
    binding::def_thermal_state_methods(cls);
    cls.def("trace_closest", &trace, binding::scene_doc("trace_closest"), py::arg("origins"), py::arg("directions"), py::arg("t_min") = 1e-4f,
            py::arg("t_max") = 1e30f);
}

}  // namespace vorn::embree
