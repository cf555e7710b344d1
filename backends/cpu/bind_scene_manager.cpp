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
#include "core/binding/trace_result.h"
#include "core/physics/turbid_medium.h"

namespace py = pybind11;

namespace vorn::embree {

namespace {

using binding::changing;

using Scene = EmbreeSceneManager;
template <class T>
using Array = py::array_t<T, py::array::c_style | py::array::forcecast>;

std::vector<float> to_vector(const Array<float>& a) { return std::vector<float>(a.data(), a.data() + a.size()); }
std::vector<std::int32_t> to_vector(const Array<std::int32_t>& a) {
    return std::vector<std::int32_t>(a.data(), a.data() + a.size());
}

template <class T>
py::array_t<T> array_1d(std::size_t n) {
    return py::array_t<T>(static_cast<py::ssize_t>(n));
}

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
    cls.def("set_thermal_mode", changing(+[](Scene& s, bool enabled, const std::vector<float>& wavelengths) {
                s.set_thermal_mode(enabled, wavelengths);
            }),
            py::arg("enabled"), py::arg("wavelengths"));
    cls.def("thermal_mode", &Scene::thermal_mode);
    cls.def("band_wavelengths", [](const Scene& s) { return py::cast(s.band_wavelengths()); });
    // --- per-primitive and per-instance state, ray queries ---
    cls.def("set_primitive_emissivities", changing(+[](Scene& s, const Array<float>& emissivities) {
                if (emissivities.ndim() != 1) throw std::invalid_argument("emissivities must be 1D");
                s.set_primitive_emissivities(to_vector(emissivities));
            }),
            py::arg("emissivities"));
    cls.def("get_primitive_emissivities", [](const Scene& s) {
        const auto& v = s.primitive_emissivities();
        auto out = array_1d<float>(v.size());
        std::copy(v.begin(), v.end(), out.mutable_data());
        return out;
    });
    cls.def("set_primitive_temperatures", changing(+[](Scene& s, const Array<float>& temperatures) {
                if (temperatures.ndim() != 1) throw std::invalid_argument("temperatures must be 1D");
                s.set_primitive_temperatures(to_vector(temperatures));
            }),
            py::arg("temperatures"));
    cls.def("clear_primitive_temperatures", changing(+[](Scene& s) { s.clear_primitive_temperatures(); }));
    cls.def("get_primitive_temperatures", [](const Scene& s) {
        const auto& v = s.primitive_temperatures();
        auto out = array_1d<float>(v.size());
        std::copy(v.begin(), v.end(), out.mutable_data());
        return out;
    });
    cls.def("set_primitive_sif_spectra", changing(+[](Scene& s, const Array<float>& spectra, std::int32_t bands) {
                s.set_primitive_sif_spectra(to_vector(spectra), bands);
            }),
            py::arg("spectra"), py::arg("n_sif_bands"));
    cls.def("set_primitive_sif_spectra_sided",
            changing(+[](Scene& s, const Array<float>& normal_face, const Array<float>& reverse_face,
                        std::int32_t bands) {
                s.set_primitive_sif_spectra_sided(to_vector(normal_face), to_vector(reverse_face), bands);
            }),
            py::arg("normal_face"), py::arg("reverse_face"), py::arg("n_sif_bands"));
    cls.def("set_primitive_fluorescence_state_sided",
            changing(+[](Scene& s, const Array<float>& normal_face, const Array<float>& reverse_face,
                         std::int32_t n_sif_bands, const Array<float>& apar, std::int32_t n_apar_bands,
                         const Array<float>& absorption_partition, const Array<float>& fluorescence_yield,
                         std::int32_t matrix_set_id) {
                s.set_primitive_fluorescence_state_sided(to_vector(normal_face), to_vector(reverse_face), n_sif_bands,
                                                         to_vector(apar), n_apar_bands, to_vector(absorption_partition),
                                                         to_vector(fluorescence_yield), matrix_set_id);
            }),
            py::arg("normal_face"), py::arg("reverse_face"), py::arg("n_sif_bands"), py::arg("apar"),
            py::arg("n_apar_bands"), py::arg("absorption_partition"), py::arg("fluorescence_yield"),
            py::arg("matrix_set_id"));
    cls.def("clear_primitive_sif_spectra", changing(+[](Scene& s) { s.clear_primitive_sif_spectra(); }));
    cls.def("set_instance_turbid_thermal_state",
            changing(+[](Scene& s, const Array<float>& sunlit, const Array<float>& shaded, const Array<float>& fraction,
                        const Array<float>& emissivity) {
                s.set_instance_turbid_thermal_state(to_vector(sunlit), to_vector(shaded), to_vector(fraction),
                                                    to_vector(emissivity));
            }),
            py::arg("temperature_sunlit"), py::arg("temperature_shaded"), py::arg("sunlit_fraction"),
            py::arg("emissivity"));
    cls.def("clear_instance_turbid_thermal_state", changing(+[](Scene& s) { s.clear_instance_turbid_thermal_state(); }));
    cls.def("set_instance_sif_spectra", changing(+[](Scene& s, const Array<float>& spectra, std::int32_t bands) {
                s.set_instance_sif_spectra(to_vector(spectra), bands);
            }),
            py::arg("spectra"), py::arg("n_sif_bands"));
    cls.def("clear_instance_sif_spectra", changing(+[](Scene& s) { s.clear_instance_sif_spectra(); }));
    cls.def("set_instance_sif_source_fields",
            changing(+[](Scene& s, const Array<float>& spatial, const Array<float>& orientation,
                        const Array<float>& joint, const Array<float>& direct_joint, const Array<float>& bounds_min,
                        const Array<float>& bounds_max, const Array<std::int32_t>& grid_dims, std::int32_t bands,
                        std::int32_t stride, std::int32_t theta_bins, std::int32_t phi_bins) {
                Scene::InstanceSifSourceFields f{to_vector(spatial),    to_vector(orientation),
                                                 to_vector(joint),      to_vector(direct_joint),
                                                 to_vector(bounds_min), to_vector(bounds_max),
                                                 to_vector(grid_dims)};
                s.set_instance_sif_source_fields(std::move(f), bands, stride, theta_bins, phi_bins);
            }),
            py::arg("spatial_spectra"), py::arg("orientation_spectra"), py::arg("joint_spectra"),
            py::arg("direct_joint_spectra"), py::arg("bounds_min"), py::arg("bounds_max"), py::arg("grid_dims"),
            py::arg("n_sif_bands"), py::arg("spatial_cell_stride"), py::arg("orientation_theta_bins"),
            py::arg("orientation_phi_bins"));
    cls.def("clear_instance_sif_source_fields", changing(+[](Scene& s) { s.clear_instance_sif_source_fields(); }));
    cls.def("set_sif_only_mode", changing(+[](Scene& s, bool enabled) { s.set_sif_only_mode(enabled); }),
            py::arg("enabled"));
    cls.def("trace_closest", &trace, py::arg("origins"), py::arg("directions"), py::arg("t_min") = 1e-4f,
            py::arg("t_max") = 1e30f);
}

}  // namespace vorn::embree
