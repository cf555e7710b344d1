// Python class EmbreeSceneManager: argument conversion and the guard that
// keeps scene changes away from a trace running without the interpreter lock.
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
#include "core/binding/sensor_report.h"
#include "core/processes/field_program.h"
#include "core/binding/primitive_tables.h"
#include "core/binding/scene_args.h"
#include "core/binding/trace_result.h"
#include "core/capabilities/scene/world_primitives.h"
#include "core/physics/turbid_medium.h"

namespace py = pybind11;

namespace vorn::embree {

namespace {

using Scene = EmbreeSceneManager;
template <class T>
using Array = py::array_t<T, py::array::c_style | py::array::forcecast>;

std::vector<float> to_vector(const Array<float>& a) { return std::vector<float>(a.data(), a.data() + a.size()); }
std::vector<std::int32_t> to_vector(const Array<std::int32_t>& a) {
    return std::vector<std::int32_t>(a.data(), a.data() + a.size());
}

// Wraps a scene-changing method: it waits for traces reading the scene.
template <class R, class... A>
auto changing(R (*f)(Scene&, A...)) {
    return [f](Scene& s, A... args) -> R {
        auto guard = s.lock_for_change();
        return f(s, std::forward<A>(args)...);
    };
}

std::vector<scene::WorldPrimitive> world_primitives(const Scene& s) {
    return scene::build_world_primitive_table(s.geometry(), "Embree primitive count exceeds int range");
}

template <class T>
py::array_t<T> array_1d(std::size_t n) {
    return py::array_t<T>(static_cast<py::ssize_t>(n));
}

py::dict trace(const Scene& s, const binding::RayArray& origins, const binding::RayArray& directions, float t_min,
               float t_max) {
    const binding::RayRows in = binding::read_ray_rows(origins, directions);
    const std::size_t n = in.count;
    std::vector<TraceRay> rays(n);
    const float* o = in.origins;
    const float* d = in.directions;
    for (std::size_t i = 0; i < n; ++i) {
        rays[i] = {{o[3 * i], o[3 * i + 1], o[3 * i + 2]}, t_min, {d[3 * i], d[3 * i + 1], d[3 * i + 2]}, t_max,
                   255u};
    }
    std::vector<SurfaceHit> hits(n);
    {
        py::gil_scoped_release released;
        auto guard = s.lock_for_reading();
        trace_closest(s, rays.data(), n, hits.data());
    }
    binding::TraceColumns columns(n);
    for (std::size_t i = 0; i < n; ++i) {
        const SurfaceHit& h = hits[i];
        columns.set(i, {h.t,
                        h.instance,
                        h.primitive,
                        h.global_primitive,
                        h.hit != 0,
                        h.back_face != 0,
                        {h.normal.x, h.normal.y, h.normal.z},
                        {h.geometric_normal.x, h.geometric_normal.y, h.geometric_normal.z},
                        h.material});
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

    // --- construction, meshes and instances ---
    cls.def("add_mesh",
            changing(+[](Scene& s, const binding::FloatArray& vertices, const binding::FloatArray& normals,
                         const binding::IntArray& indices, std::int32_t material_id, const py::object& texcoords) {
                return s.add_mesh(binding::read_mesh_arguments(vertices, normals, indices, material_id, texcoords));
            }),
            py::arg("vertices"), py::arg("normals"), py::arg("indices"), py::arg("material_id") = 0,
            py::arg("texcoords") = py::none());
    cls.def("add_instance", changing(+[](Scene& s, std::int32_t mesh_id, float x, float y, float z, float scale) {
                return s.add_instance(mesh_id, x, y, z, scale);
            }),
            py::arg("mesh_id"), py::arg("x") = 0.0f, py::arg("y") = 0.0f, py::arg("z") = 0.0f,
            py::arg("scale") = 1.0f);
    cls.def("add_instance_xform", changing(+[](Scene& s, std::int32_t mesh_id, const binding::FloatArray& xform) {
                return s.add_instance_xform(mesh_id, binding::read_instance_xform(xform).data());
            }),
            py::arg("mesh_id"), py::arg("xform"));
    cls.def("add_instances_xform", changing(+[](Scene& s, std::int32_t mesh_id, const binding::FloatArray& xforms) {
                const binding::InstanceRows rows = binding::read_instance_xforms(xforms);
                return s.add_instances_xform(mesh_id, rows.values.data(), rows.count);
            }),
            "Batch-add N instances of one mesh from a (N, 12) row-major float32 array. Returns the index of the "
            "FIRST added instance.",
            py::arg("mesh_id"), py::arg("xforms"));
    cls.def("update_instance_transform", changing(+[](Scene& s, std::int64_t id, const binding::FloatArray& xform) {
                s.update_instance_transform(id, binding::read_instance_xform(xform).data());
            }),
            py::arg("id"), py::arg("xform"));
    cls.def("refit_ias", changing(+[](Scene& s) { s.refit_ias(); }));
    cls.def("refit_instances", changing(+[](Scene& s) { s.refit_ias(); }));
    cls.def("set_num_bands", changing(+[](Scene& s, std::int32_t bands) { s.content().num_bands = bands; }));

    // --- materials, textures and media ---
    // The shared method body, bound here so that it runs under the write lock.
    cls.def("set_field_program_requirements",
            changing(+[](Scene& s, const std::string& workflow, const std::string& profile, std::uint64_t value_types,
                         std::uint64_t representations, std::uint64_t mappings, std::uint64_t filters,
                         std::uint64_t wraps, std::uint64_t quantities, std::uint64_t models, std::uint64_t domains,
                         bool requires_footprint, std::uint32_t semantic_version, const std::string& identity_sha256) {
                set_field_program_requirements(s.content(), workflow, profile, value_types, representations, mappings,
                                               filters, wraps, quantities, models, domains, requires_footprint,
                                               semantic_version, identity_sha256);
            }),
            py::arg("workflow"), py::arg("profile"), py::arg("value_types"), py::arg("representations"),
            py::arg("mappings"), py::arg("filters"), py::arg("wraps"), py::arg("quantities"), py::arg("models"),
            py::arg("domains"), py::arg("requires_footprint"), py::arg("semantic_version"),
            py::arg("identity_sha256"));
    cls.def("add_material",
            changing(+[](Scene& s, std::int32_t type, std::int32_t offset, const py::list& scalar_params,
                         std::int32_t energy_policy, const std::string& surface_id) {
                return binding::add_material(s.content().materials, type, offset, scalar_params, energy_policy,
                                             surface_id);
            }),
            py::arg("type"), py::arg("offset"), py::arg("scalar_params") = py::list(), py::arg("energy_policy") = 0,
            py::arg("surface_id") = "");
    cls.def("add_texture2d",
            changing(+[](Scene& s, std::int32_t width, std::int32_t height, std::int32_t channels,
                         const binding::FloatArray& values, const binding::FloatArray& wavelengths,
                         std::int32_t mapping, std::int32_t filter, std::int32_t wrap, float outside_spectral_value,
                         const py::object& world_to_texel, std::int32_t mip_level_count, const py::object& validity) {
                const binding::TextureArguments a =
                    binding::read_texture2d_arguments(values, wavelengths, mapping, filter, wrap, outside_spectral_value,
                                                      world_to_texel, mip_level_count, validity);
                return s.content().textures.add_texture2d(width, height, channels, a.values, a.wavelengths, a.sampling,
                                                          a.validity);
            }),
            py::arg("width"), py::arg("height"), py::arg("channels"), py::arg("values"), py::arg("wavelengths"),
            py::arg("mapping"), py::arg("filter"), py::arg("wrap"), py::arg("outside_spectral_value"),
            py::arg("world_to_texel") = py::none(), py::arg("mip_level_count") = 1, py::arg("validity") = py::none());
    cls.def("add_rgb_texture2d",
            changing(+[](Scene& s, std::int32_t width, std::int32_t height, const binding::FloatArray& values,
                         bool decode_srgb, const binding::FloatArray& model_scale,
                         const binding::FloatArray& model_data, std::int32_t mapping, std::int32_t filter,
                         std::int32_t wrap, float outside_spectral_value, const py::object& world_to_texel,
                         std::int32_t mip_level_count, const py::object& validity) {
                const binding::RgbTextureArguments a = binding::read_rgb_texture2d_arguments(
                    values, model_scale, model_data, mapping, filter, wrap, outside_spectral_value, world_to_texel,
                    mip_level_count, validity);
                return s.content().textures.add_rgb_texture2d(width, height, a.values, decode_srgb, a.model_scale,
                                                              a.model_data, a.sampling, a.validity);
            }),
            py::arg("width"), py::arg("height"), py::arg("values"), py::arg("decode_srgb"), py::arg("model_scale"),
            py::arg("model_data"), py::arg("mapping"), py::arg("filter"), py::arg("wrap"),
            py::arg("outside_spectral_value"), py::arg("world_to_texel") = py::none(),
            py::arg("mip_level_count") = 1, py::arg("validity") = py::none());
    cls.def("bind_material_texture",
            changing(+[](Scene& s, std::int32_t material_id, std::int32_t quantity, std::int32_t resource_id,
                         std::int32_t fallback_kind, float fallback_value) {
                s.content().textures.bind_material_texture(material_id, quantity, resource_id, fallback_kind,
                                                           fallback_value);
            }),
            py::arg("material_id"), py::arg("quantity"), py::arg("resource_id"), py::arg("fallback_kind") = 0,
            py::arg("fallback_value") = 0.0f);
    cls.def("upload_spectral_params", changing(+[](Scene& s, const binding::FloatArray& values) {
                s.content().spectral_params = binding::copy_all_floats(values);
            }));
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
    cls.def("geometry_build_revision", &Scene::geometry_build_revision);

    // --- emitter, sensor, sky and thermal mode ---
    cls.def("set_emitter",
            changing(+[](Scene& s, std::int32_t type, const binding::FloatArray& direction, std::int32_t offset) {
                s.content().set_emitter(type, binding::read_emitter_direction(direction), offset);
            }));
    cls.def("update_emitter_direction", changing(+[](Scene& s, const binding::FloatArray& direction) {
                s.content().update_emitter_direction(binding::read_emitter_direction(direction));
            }));
    cls.def("set_sensor",
            changing(+[](Scene& s, std::int32_t type, std::int32_t width, std::int32_t height, float ortho_w,
                         float ortho_h, const binding::FloatArray& cam_xform, float fov, std::int32_t projection_type,
                         bool terrain_following) {
                const binding::SensorArguments a =
                    binding::read_sensor_arguments(type, width, height, ortho_w, ortho_h, cam_xform, fov, projection_type);
                s.content().set_sensor(a.block, a.tail, terrain_following);
            }),
            py::arg("type"), py::arg("width"), py::arg("height"), py::arg("ortho_w"), py::arg("ortho_h"),
            py::arg("cam_xform"), py::arg("fov") = 60.0f, py::arg("projection_type") = 0,
            py::arg("terrain_following") = false);
    cls.def("set_sky", changing(+[](Scene& s, std::int32_t offset) { s.content().sky.set_sky(offset); }),
            py::arg("spectral_offset"));
    cls.def("set_directional_sky",
            changing(+[](Scene& s, std::int32_t offset) { s.content().sky.set_directional_sky(offset); }),
            py::arg("spectral_offset"));
    cls.def("set_hw_sky", changing(+[](Scene& s, std::int32_t offset, float x, float y, float z) {
                s.content().sky.set_hw_sky(offset, x, y, z);
            }),
            py::arg("spectral_offset"), py::arg("sun_x"), py::arg("sun_y"), py::arg("sun_z"));
    cls.def("set_thermal_mode", changing(+[](Scene& s, bool enabled, const std::vector<float>& wavelengths) {
                s.set_thermal_mode(enabled, wavelengths);
            }),
            py::arg("enabled"), py::arg("wavelengths"));
    cls.def("thermal_mode", &Scene::thermal_mode);
    cls.def("band_wavelengths", [](const Scene& s) { return py::cast(s.band_wavelengths()); });
    cls.def("set_repetitive", changing(+[](Scene& s, std::int32_t n, float x, float y) { s.set_repetitive(n, x, y); }),
            py::arg("num_repetitions"), py::arg("scene_x_size"), py::arg("scene_y_size"));

    // --- build, bounds and primitive tables ---
    cls.def("build", changing(+[](Scene& s) { s.build(); }));
    cls.def("is_built", &Scene::is_built);
    cls.def("has_gpu_meshes", &Scene::has_meshes);
    cls.def("has_meshes", &Scene::has_meshes);
    cls.def("clear_for_reuse", changing(+[](Scene& s) { s.clear_for_reuse(); }));
    cls.def("build_reuse_gas", changing(+[](Scene& s) { s.build_reuse_gas(); }));
    cls.def("build_reuse_geometry", changing(+[](Scene& s) { s.build_reuse_gas(); }));
    cls.def("total_triangles", &Scene::total_triangles);
    cls.def("num_instances", &Scene::num_instances);
    cls.def("max_height", &Scene::max_height);
    cls.def("min_height", &Scene::min_height);
    cls.def("aabb", [](const Scene& s) {
        const auto b = s.aabb();
        return py::make_tuple(py::make_tuple(b[0], b[1], b[2]), py::make_tuple(b[3], b[4], b[5]));
    });
    cls.def("set_measurement_plane", changing(+[](Scene& s, float h) { s.content().measurement_plane_height = h; }),
            py::arg("height"));
    cls.def("n_primitives", &Scene::n_primitives);
    cls.def("is_populate_primitive_soa", [](const Scene&) { return true; });
    cls.def("set_populate_primitive_soa", [](Scene&, bool) {});
    cls.def("get_primitive_mat_ids", [](const Scene& s) { return binding::primitive_material_ids(world_primitives(s)); });
    cls.def("get_primitive_areas", [](const Scene& s) { return binding::primitive_areas(world_primitives(s)); });
    cls.def("get_primitive_normals", [](const Scene& s) { return binding::primitive_normals(world_primitives(s)); });
    cls.def("primitive_geometry", [](const Scene& s) { return binding::primitive_geometry(world_primitives(s)); });
    cls.def("instance_triangle_counts", [](const Scene& s) {
        py::list out;
        for (const scene::SceneInstance& instance : s.geometry().instances) {
            out.append(s.geometry().meshes[static_cast<std::size_t>(instance.mesh)].triangles.size());
        }
        return out;
    });
    cls.def("get_instance_primitive_offsets", [](const Scene& s) {
        py::list out;
        std::uint64_t sum = 0;
        out.append(sum);
        for (const scene::SceneInstance& instance : s.geometry().instances) {
            sum += s.geometry().meshes[static_cast<std::size_t>(instance.mesh)].triangles.size();
            out.append(sum);
        }
        return out;
    });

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
    cls.def("repetitive_config", [](const Scene& s) {
        return py::make_tuple(s.num_repetitions(), s.scene_x_size(), s.scene_y_size());
    });
    cls.def("sensor_config", [](const Scene& s) { return binding::sensor_config(s.content()); });
    cls.def("trace_closest", &trace, py::arg("origins"), py::arg("directions"), py::arg("t_min") = 1e-4f,
            py::arg("t_max") = 1e30f);
}

}  // namespace vorn::embree
