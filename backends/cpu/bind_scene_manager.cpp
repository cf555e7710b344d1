// Python class EmbreeSceneManager: the shared scene-content methods, then the
// CPU scene's own (media queries, process state, trace_closest). Every
// changing method takes the scene's change guard, which keeps changes away
// from a trace running without the interpreter lock.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <shared_mutex>
#include <string>
#include <stdexcept>
#include <vector>

#include "backends/cpu/module_body.h"
#include "backends/cpu/scene/ray_queries.h"
#include "backends/cpu/scene/scene_manager.h"
#include "backends/cpu/worker_pool.h"
#include "core/binding/interrupts.h"
#include "core/binding/scene_args.h"
#include "core/binding/scene_change.h"
#include "core/binding/scene_content_binding.h"
#include "core/binding/thermal_state_binding.h"
#include "core/binding/trace_result.h"
#include "core/physics/turbid_medium.h"

namespace py = pybind11;

namespace vorn::embree {

namespace {

using binding::changing;

using Scene = EmbreeSceneManager;
template <class T>
using Array = py::array_t<T, py::array::c_style | py::array::forcecast>;

py::dict trace(const Scene& s, const binding::RayArray& origins, const binding::RayArray& directions, float t_min,
               float t_max) {
    const binding::RayRows rays = binding::read_ray_rows(origins, directions, t_min, t_max);
    binding::TraceColumns columns(rays.count);
    {
        // One read of the scene for the whole batch, in pieces with a look
        // for Ctrl-C between them; each piece runs on every core.
        const int threads = backend::resolve_thread_count(0);
        std::shared_lock<std::shared_mutex> guard;
        binding::for_each_chunk(rays.count, [&](std::size_t first, std::size_t count) {
            py::gil_scoped_release released;
            if (!guard) guard = s.lock_for_reading();
            trace_closest(s, rays.part(first, count), columns.rows().from(first), threads);
        });
    }
    return columns.to_dict();
}

const scene::OpticalTurbidMedium& medium_at(const Scene& s, std::int64_t id) {
    const auto& records = s.media().media;
    if (id < 0 || static_cast<std::uint64_t>(id) >= records.size()) throw std::out_of_range("invalid vector subscript");
    return records[static_cast<std::size_t>(id)];
}

}  // namespace

void bind_scene_manager(py::module_& m) {
    py::class_<Scene> cls(m, "EmbreeSceneManager");
    cls.def(py::init<>());
    binding::def_scene_content_methods(cls, kEmbreeBackend);

    // --- optical media ---

    cls.def("set_optical_turbid_media",
            changing(+[](Scene& s, const binding::FloatArray& lad, const binding::IntArray& types,
                         const binding::IntArray& orientations, const binding::FloatArray& lengths,
                         const binding::IntArray& map) {
                binding::set_optical_turbid_media(s.content(), lad, types, orientations, lengths, map);
            }),
            py::arg("leaf_area_density"), py::arg("leaf_angle_types"), py::arg("orientations"),
            py::arg("leaf_characteristic_lengths"), py::arg("material_medium_ids"));
    cls.def("set_homogeneous_medium",
            changing(+[](Scene& s, std::int64_t id, std::int32_t offset, float temperature, float majorant,
                         float scattering) {
                s.media().set_homogeneous_medium(id, offset, temperature, majorant, scattering);
            }));
    cls.def("num_optical_turbid_media", [](const Scene& s) { return s.media().media.size(); });
    cls.def("material_medium_ids", [](const Scene& s) {
        py::list out;
        for (std::int32_t id : s.media().material_medium_ids) out.append(id);
        return out;
    });
    cls.def("optical_turbid_medium", [](const Scene& s, std::int64_t medium_id) {
        return binding::optical_turbid_medium_dict(s.media(), medium_id);
    }, py::arg("medium_id"));
    cls.def("sample_combined_free_path",
            [](const Scene& s, const Array<std::int32_t>& ids, const Array<float>& direction, float distance_sample,
               float selection_sample) {
                if (ids.ndim() != 1) throw std::invalid_argument("active medium ids must be one-dimensional");
                if (ids.size() > 8) {
                    throw std::invalid_argument("At most 8 overlapping active turbid media are supported.");
                }
                if (direction.size() != 3) throw std::invalid_argument("direction must contain three values");
                const auto& records = s.media().media;
                for (py::ssize_t k = 0; k < ids.size(); ++k) {
                    const std::int32_t id = ids.data()[k];
                    if (id < 0 || static_cast<std::size_t>(id) >= records.size()) {
                        throw std::invalid_argument("active medium ids contains an invalid id");
                    }
                }
                const physics::CombinedFreePath r = physics::sample_combined_free_path(
                    records.data(), ids.data(), static_cast<int>(ids.size()), direction.data(), distance_sample,
                    selection_sample);
                py::dict d;
                d["distance"] = r.distance;
                d["sigma_total"] = r.sigma_total;
                d["selected_slot"] = r.selected_slot;
                d["medium_id"] = r.medium_id;
                return d;
            },
            py::arg("active_medium_ids"), py::arg("direction"), py::arg("distance_sample"),
            py::arg("selection_sample"));
    cls.def("conditional_hotspot_transmittance",
            [](const Scene& s, std::int64_t medium_id, float optical_depth, float initial_medium_distance,
               float observation_distance, const Array<float>& source_direction,
               const Array<float>& observation_direction) {
                if (source_direction.ndim() == 0 || observation_direction.ndim() == 0 ||
                    source_direction.size() != 3 || observation_direction.size() != 3) {
                    throw std::invalid_argument("source and observation directions need 3 values");
                }
                const scene::OpticalTurbidMedium& r = medium_at(s, medium_id);
                return static_cast<double>(physics::conditional_hotspot_transmittance(
                    r, optical_depth, initial_medium_distance, observation_distance, source_direction.data(),
                    observation_direction.data()));
            },
            py::arg("medium_id"), py::arg("optical_depth"), py::arg("initial_medium_distance"),
            py::arg("observation_distance"), py::arg("source_direction"), py::arg("observation_direction"));
    binding::def_thermal_state_methods(cls);
    cls.def("trace_closest", &trace, py::arg("origins"), py::arg("directions"), py::arg("t_min") = 1e-4f,
            py::arg("t_max") = 1e30f);
}

}  // namespace vorn::embree
