// VulkanSceneManager: constructor and scene-content methods.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <stdexcept>

#include "backends/vulkan/context.h"
#include "backends/vulkan/module_body.h"
#include "backends/vulkan/scene_manager.h"
#include "core/capabilities/identities.h"

namespace py = pybind11;

namespace vorn::vulkan {

namespace {

using F32Array = py::array_t<float, py::array::c_style | py::array::forcecast>;
using I32Array = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;

bool is_rows_of(const py::array& a, py::ssize_t columns) { return a.ndim() == 2 && a.shape(1) == columns; }

// The conversion of add_mesh's arrays into a scene mesh (the checks of the
// Python boundary; the mesh's own checks run when it is added).
scene::SceneMesh mesh_from_arrays(const F32Array& vertices, const F32Array& normals, const I32Array& indices,
                                  std::int32_t material_id, const py::object& texcoords) {
    if (!is_rows_of(vertices, 3) || !is_rows_of(normals, 3) || !is_rows_of(indices, 3))
        throw py::value_error("vertices, normals, and indices must have shape (N, 3)");
    scene::SceneMesh mesh;
    mesh.material = material_id;
    const auto* v = reinterpret_cast<const scene::Float3*>(vertices.data());
    mesh.vertices.assign(v, v + vertices.shape(0));
    const auto* nrm = reinterpret_cast<const scene::Float3*>(normals.data());
    mesh.normals.assign(nrm, nrm + normals.shape(0));
    const auto* tri = reinterpret_cast<const scene::TriangleIndices*>(indices.data());
    mesh.triangles.assign(tri, tri + indices.shape(0));
    if (!texcoords.is_none()) {
        F32Array uv = F32Array::ensure(texcoords);
        if (!uv) throw py::error_already_set();
        if (uv.ndim() != 2 || uv.shape(1) != 2 || uv.shape(0) != vertices.shape(0))
            throw py::value_error("texcoords must have shape (N, 2) matching vertices");
        const auto* t = reinterpret_cast<const scene::Float2*>(uv.data());
        mesh.texcoords.assign(t, t + uv.shape(0));
    }
    return mesh;
}

const float* twelve_floats(const F32Array& transform) {
    if (transform.ndim() < 1 || transform.size() != 12) throw py::value_error("transform must contain 12 floats");
    return transform.data();
}

// The first three values of a one-dimensional direction array; fewer than
// three values are refused rather than read past the end.
std::array<float, 3> direction_of(const F32Array& direction) {
    if (direction.ndim() != 1)
        throw py::value_error("array has incorrect number of dimensions: " + std::to_string(direction.ndim()) +
                              "; expected 1");
    if (direction.shape(0) < 3) throw py::value_error("direction must contain at least 3 values");
    return {direction.data()[0], direction.data()[1], direction.data()[2]};
}

std::uint32_t material_surface_id(std::int32_t type, const std::string& surface_id) {
    if (type == 14) {
        const std::uint32_t id = builtin_surface_id(surface_id);
        if (id == kNoBuiltinSurface) throw py::value_error("unknown built-in Surface identifier: " + surface_id);
        return id;
    }
    if (!surface_id.empty()) throw py::value_error("surface_id is valid only for a registered Surface");
    return kNoBuiltinSurface;
}

}  // namespace

void bind_scene_manager_scene(py::module_&, SceneManagerClass& cls) {
    cls.def(py::init([](VulkanContext& context, std::string trace_shader) {
                return PyHolder<VulkanSceneManager>(new VulkanSceneManager(context, std::move(trace_shader)));
            }),
            py::arg("context"), py::arg("trace_shader"), py::keep_alive<1, 2>())
        .def(
            "add_mesh",
            [](VulkanSceneManager& s, const F32Array& vertices, const F32Array& normals, const I32Array& indices,
               std::int32_t material_id, const py::object& texcoords) {
                return s.add_mesh(mesh_from_arrays(vertices, normals, indices, material_id, texcoords));
            },
            py::arg("vertices"), py::arg("normals"), py::arg("indices"), py::arg("material_id") = 0,
            py::arg("texcoords") = py::none())
        .def("add_instance", &VulkanSceneManager::add_instance, py::arg("mesh_id"), py::arg("x"), py::arg("y"),
             py::arg("z"), py::arg("scale") = 1.0f)
        .def(
            "add_instance_xform",
            [](VulkanSceneManager& s, std::int32_t mesh_id, const F32Array& transform) {
                return s.add_instance_xform(mesh_id, twelve_floats(transform));
            },
            py::arg("mesh_id"), py::arg("transform"))
        .def(
            "add_instances_xform",
            [](VulkanSceneManager& s, std::int32_t mesh_id, const F32Array& transforms) {
                if (!is_rows_of(transforms, 12)) throw py::value_error("transforms must have shape (N, 12)");
                return s.add_instances_xform(mesh_id, transforms.data(),
                                             static_cast<std::uint64_t>(transforms.shape(0)));
            },
            py::arg("mesh_id"), py::arg("transforms"))
        .def(
            "update_instance_transform",
            [](VulkanSceneManager& s, std::int32_t instance_id, const F32Array& transform) {
                s.update_instance_transform(instance_id, twelve_floats(transform));
            },
            py::arg("instance_id"), py::arg("transform"))
        .def("refit_ias", &VulkanSceneManager::refit_ias)
        .def("refit_instances", &VulkanSceneManager::refit_ias)
        .def("set_num_bands", &VulkanSceneManager::set_num_bands)
        .def(
            "add_material",
            [](VulkanSceneManager& s, std::int32_t type, std::int32_t offset, const py::list& scalar_params,
               std::int32_t energy_policy, const std::string& surface_id) {
                const std::uint32_t id = material_surface_id(type, surface_id);
                std::array<float, 8> params{};
                const std::size_t n = std::min<std::size_t>(8, scalar_params.size());
                for (std::size_t k = 0; k < n; ++k) params[k] = scalar_params[k].cast<float>();
                return s.add_material(type, offset, energy_policy, id, params);
            },
            py::arg("type"), py::arg("offset"), py::arg("scalar_params") = py::list(), py::arg("energy_policy") = 0,
            py::arg("surface_id") = std::string())
        .def(
            "upload_spectral_params",
            [](VulkanSceneManager& s, const F32Array& parameters) {
                s.upload_spectral_params(std::vector<float>(parameters.data(), parameters.data() + parameters.size()));
            },
            py::arg("parameters"))
        .def(
            "update_spectral_params",
            [](VulkanSceneManager& s, std::int32_t offset, const F32Array& parameters) {
                s.update_spectral_params(offset, parameters.data(), static_cast<std::uint64_t>(parameters.size()));
            },
            py::arg("offset"), py::arg("parameters"))
        .def("geometry_build_revision", &VulkanSceneManager::geometry_build_revision)
        .def(
            "set_emitter",
            [](VulkanSceneManager& s, std::int32_t type, const F32Array& direction, std::int32_t spectral_offset) {
                s.set_emitter(type, direction_of(direction), spectral_offset);
            },
            py::arg("type"), py::arg("direction"), py::arg("spectral_offset"))
        .def(
            "update_emitter_direction",
            [](VulkanSceneManager& s, const F32Array& direction) { s.update_emitter_direction(direction_of(direction)); },
            py::arg("direction"))
        .def("n_primitives", &VulkanSceneManager::n_primitives)
        .def("instance_triangle_counts", &VulkanSceneManager::instance_triangle_counts)
        .def("get_instance_primitive_offsets", &VulkanSceneManager::get_instance_primitive_offsets)
        .def("build_reuse_geometry", &VulkanSceneManager::require_built_acceleration_structures)
        .def("build_reuse_gas", &VulkanSceneManager::require_built_acceleration_structures)
        .def("build", &VulkanSceneManager::build)
        .def("is_built", &VulkanSceneManager::is_built)
        .def("has_meshes", &VulkanSceneManager::has_meshes)
        .def("has_gpu_meshes", &VulkanSceneManager::has_meshes)
        .def("num_instances", &VulkanSceneManager::num_instances)
        .def("total_triangles", &VulkanSceneManager::total_triangles)
        .def("max_height", [](const VulkanSceneManager& s) { return s.scene_bounds()[5]; })
        .def("min_height", [](const VulkanSceneManager& s) { return s.scene_bounds()[2]; })
        .def("aabb", [](const VulkanSceneManager& s) {
            const float* b = s.scene_bounds();
            return py::make_tuple(py::make_tuple(b[0], b[1], b[2]), py::make_tuple(b[3], b[4], b[5]));
        })
        .def(
            "set_sensor",
            [](VulkanSceneManager& s, std::int32_t type, std::int32_t width, std::int32_t height, float ortho_w,
               float ortho_h, const F32Array& camera_transform, float fov, std::int32_t projection_type,
               bool terrain_following) {
                if (camera_transform.ndim() != 1)
                    throw py::value_error("array has incorrect number of dimensions: " +
                                          std::to_string(camera_transform.ndim()) + "; expected 1");
                scene::SensorBlock block{};
                scene::SensorTail tail{};
                block.type = type;
                block.width = width;
                block.height = height;
                const auto n = std::min<py::ssize_t>(16, camera_transform.shape(0));
                for (py::ssize_t k = 0; k < n; ++k) block.camera_to_world[k] = camera_transform.data()[k];
                block.fov = fov * 0.017453292f;
                block.ortho_width = ortho_w;
                block.ortho_height = ortho_h;
                tail.projection_type = projection_type;
                s.set_sensor(block, tail, terrain_following);
            },
            py::arg("type"), py::arg("width"), py::arg("height"), py::arg("ortho_w"), py::arg("ortho_h"),
            py::arg("camera_transform"), py::arg("fov") = 60.0f, py::arg("projection_type") = 0,
            py::arg("terrain_following") = false)
        .def("set_sky", &VulkanSceneManager::set_sky, py::arg("spectral_offset"))
        .def("set_directional_sky", &VulkanSceneManager::set_directional_sky, py::arg("spectral_offset"))
        .def("set_hw_sky", &VulkanSceneManager::set_hw_sky, py::arg("spectral_offset"), py::arg("sun_x"),
             py::arg("sun_y"), py::arg("sun_z"))
        .def("set_repetitive", &VulkanSceneManager::set_repetitive, py::arg("count"), py::arg("scene_x_size"),
             py::arg("scene_y_size"))
        .def("is_populate_primitive_soa", [](const VulkanSceneManager&) { return true; })
        .def("set_populate_primitive_soa", [](VulkanSceneManager&, bool) {})
        .def("get_primitive_mat_ids",
             [](const VulkanSceneManager& s) {
                 const auto table = s.build_world_primitive_table();
                 py::array_t<std::int32_t> out(static_cast<py::ssize_t>(table.size()));
                 for (std::size_t i = 0; i < table.size(); ++i) out.mutable_data()[i] = table[i].material_id;
                 return out;
             })
        .def("get_primitive_areas",
             [](const VulkanSceneManager& s) {
                 const auto table = s.build_world_primitive_table();
                 py::array_t<float> out(static_cast<py::ssize_t>(table.size()));
                 for (std::size_t i = 0; i < table.size(); ++i) out.mutable_data()[i] = table[i].area;
                 return out;
             })
        .def("get_primitive_normals",
             [](const VulkanSceneManager& s) {
                 const auto table = s.build_world_primitive_table();
                 py::array_t<float> out({static_cast<py::ssize_t>(table.size()), py::ssize_t{3}});
                 for (std::size_t i = 0; i < table.size(); ++i)
                     std::copy(table[i].normal, table[i].normal + 3, out.mutable_data() + 3 * i);
                 return out;
             })
        .def("primitive_geometry",
             [](const VulkanSceneManager& s) {
                 const auto table = s.build_world_primitive_table();
                 const auto n = static_cast<py::ssize_t>(table.size());
                 py::array_t<float> vertices({n, py::ssize_t{3}, py::ssize_t{3}}), normals({n, py::ssize_t{3}});
                 py::array_t<float> areas(n);
                 py::array_t<std::int32_t> materials(n), instances(n), primitives(n);
                 for (py::ssize_t i = 0; i < n; ++i) {
                     const WorldPrimitive& p = table[static_cast<std::size_t>(i)];
                     float* v = vertices.mutable_data() + 9 * i;
                     std::copy(p.v0, p.v0 + 3, v);
                     std::copy(p.v1, p.v1 + 3, v + 3);
                     std::copy(p.v2, p.v2 + 3, v + 6);
                     std::copy(p.normal, p.normal + 3, normals.mutable_data() + 3 * i);
                     areas.mutable_data()[i] = p.area;
                     materials.mutable_data()[i] = p.material_id;
                     instances.mutable_data()[i] = p.instance_index;
                     primitives.mutable_data()[i] = p.triangle_index;
                 }
                 py::dict d;
                 d["vertices"] = vertices;
                 d["normals"] = normals;
                 d["areas"] = areas;
                 d["material_ids"] = materials;
                 d["instance_ids"] = instances;
                 d["primitive_ids"] = primitives;
                 return d;
             })
        .def("repetitive_config",
             [](const VulkanSceneManager& s) {
                 const auto& r = s.content().repetition;
                 return py::make_tuple(r.num_repetitions, r.scene_x_size, r.scene_y_size);
             })
        .def("set_measurement_plane", &VulkanSceneManager::set_measurement_plane)
        .def("clear_for_reuse", &VulkanSceneManager::clear_for_reuse)
        .def("sensor_config", [](const VulkanSceneManager& s) {
            const scene::SensorBlock& b = s.content().sensor;
            py::array_t<float> camera(16);
            std::copy(b.camera_to_world, b.camera_to_world + 16, camera.mutable_data());
            py::dict d;
            d["type"] = b.type;
            d["width"] = b.width;
            d["height"] = b.height;
            d["ortho_width"] = b.ortho_width;
            d["ortho_height"] = b.ortho_height;
            d["fov"] = b.fov;
            d["projection_type"] = s.content().sensor_tail.projection_type;
            d["camera_to_world"] = camera;
            return d;
        });
}

}  // namespace vorn::vulkan
