// VulkanSceneManager: constructor and scene-content methods. Argument
// conversion is the shared one of every scene manager (core/binding/scene_args).
#include <pybind11/numpy.h>
#include <pybind11/stl.h>


#include "backends/vulkan/context.h"
#include "backends/vulkan/module_body.h"
#include "backends/vulkan/scene_manager.h"
#include "core/binding/field_program_binding.h"
#include "core/binding/primitive_tables.h"
#include "core/binding/scene_args.h"
#include "core/binding/sensor_report.h"

namespace py = pybind11;

namespace vorn::vulkan {

using binding::FloatArray;
using binding::IntArray;

void bind_scene_manager_scene(py::module_&, SceneManagerClass& cls) {
    using S = VulkanSceneManager;
    cls.def(py::init([](VulkanContext& context, std::string trace_shader) {
                return PyHolder<S>(new S(context, std::move(trace_shader)));
            }),
            py::arg("context"), py::arg("trace_shader"), py::keep_alive<1, 2>())
        .def(
            "add_mesh",
            [](S& s, const FloatArray& vertices, const FloatArray& normals, const IntArray& indices,
               std::int32_t material_id, const py::object& texcoords) {
                return s.add_mesh(binding::read_mesh_arguments(vertices, normals, indices, material_id, texcoords));
            },
            py::arg("vertices"), py::arg("normals"), py::arg("indices"), py::arg("material_id") = 0,
            py::arg("texcoords") = py::none())
        .def("add_instance", &S::add_instance, py::arg("mesh_id"), py::arg("x"), py::arg("y"), py::arg("z"),
             py::arg("scale") = 1.0f)
        .def(
            "add_instance_xform",
            [](S& s, std::int32_t mesh_id, const FloatArray& transform) {
                return s.add_instance_xform(mesh_id, binding::read_instance_xform(transform).data());
            },
            py::arg("mesh_id"), py::arg("transform"))
        .def(
            "add_instances_xform",
            [](S& s, std::int32_t mesh_id, const FloatArray& transforms) {
                const binding::InstanceRows rows = binding::read_instance_xforms(transforms);
                return s.add_instances_xform(mesh_id, rows.values.data(), rows.count);
            },
            py::arg("mesh_id"), py::arg("transforms"))
        .def(
            "update_instance_transform",
            [](S& s, std::int32_t instance_id, const FloatArray& transform) {
                s.update_instance_transform(instance_id, binding::read_instance_xform(transform).data());
            },
            py::arg("instance_id"), py::arg("transform"))
        .def("refit_ias", &S::refit_ias)
        .def("refit_instances", &S::refit_ias)
        .def("set_num_bands", &S::set_num_bands);
    binding::def_set_field_program_requirements(cls, [](S& s) -> scene::SceneContent& {
        return s.content_for_requirements();
    });
    cls.def(
           "add_material",
           [](S& s, std::int32_t type, std::int32_t offset, const py::list& scalar_params, std::int32_t energy_policy,
              const std::string& surface_id) {
               const binding::MaterialArguments a = binding::read_material_arguments(type, scalar_params, surface_id);
               return s.add_material(type, offset, energy_policy, a.surface_id, a.scalar_params);
           },
           py::arg("type"), py::arg("offset"), py::arg("scalar_params") = py::list(), py::arg("energy_policy") = 0,
           py::arg("surface_id") = std::string())
        .def(
            "add_texture2d",
            [](S& s, std::int32_t width, std::int32_t height, std::int32_t channels, const FloatArray& values,
               const FloatArray& wavelengths, std::int32_t mapping, std::int32_t filter, std::int32_t wrap,
               float outside_spectral_value, const py::object& world_to_texel, std::int32_t mip_level_count,
               const py::object& validity) {
                const binding::TextureArguments a =
                    binding::read_texture2d_arguments(values, wavelengths, mapping, filter, wrap,
                                                      outside_spectral_value, world_to_texel, mip_level_count, validity);
                return s.add_texture2d(width, height, channels, a.values, a.wavelengths, a.sampling, a.validity);
            },
            py::arg("width"), py::arg("height"), py::arg("channels"), py::arg("values"), py::arg("wavelengths"),
            py::arg("mapping"), py::arg("filter"), py::arg("wrap"), py::arg("outside_spectral_value"),
            py::arg("world_to_texel") = py::none(), py::arg("mip_level_count") = 1, py::arg("validity") = py::none())
        .def(
            "add_rgb_texture2d",
            [](S& s, std::int32_t width, std::int32_t height, const FloatArray& values, bool decode_srgb,
               const FloatArray& model_scale, const FloatArray& model_data, std::int32_t mapping, std::int32_t filter,
               std::int32_t wrap, float outside_spectral_value, const py::object& world_to_texel,
               std::int32_t mip_level_count, const py::object& validity) {
                const binding::RgbTextureArguments a = binding::read_rgb_texture2d_arguments(
                    values, model_scale, model_data, mapping, filter, wrap, outside_spectral_value, world_to_texel,
                    mip_level_count, validity);
                return s.add_rgb_texture2d(width, height, a.values, decode_srgb, a.model_scale, a.model_data,
                                           a.sampling, a.validity);
            },
            py::arg("width"), py::arg("height"), py::arg("values"), py::arg("decode_srgb"), py::arg("model_scale"),
            py::arg("model_data"), py::arg("mapping"), py::arg("filter"), py::arg("wrap"),
            py::arg("outside_spectral_value"), py::arg("world_to_texel") = py::none(),
            py::arg("mip_level_count") = 1, py::arg("validity") = py::none())
        .def("bind_material_texture", &S::bind_material_texture, py::arg("material_id"), py::arg("quantity"),
             py::arg("resource_id"), py::arg("fallback_kind") = 0, py::arg("fallback_value") = 0.0f)
        .def(
            "upload_spectral_params",
            [](S& s, const FloatArray& parameters) { s.upload_spectral_params(binding::copy_all_floats(parameters)); },
            py::arg("parameters"))
        .def(
            "update_spectral_params",
            [](S& s, std::int32_t offset, const FloatArray& parameters) {
                const std::vector<float> values = binding::copy_all_floats(parameters);
                s.update_spectral_params(offset, values.data(), values.size());
            },
            py::arg("offset"), py::arg("parameters"))
        .def("geometry_build_revision", &S::geometry_build_revision)
        .def(
            "set_emitter",
            [](S& s, std::int32_t type, const FloatArray& direction, std::int32_t spectral_offset) {
                s.set_emitter(type, binding::read_emitter_direction(direction), spectral_offset);
            },
            py::arg("type"), py::arg("direction"), py::arg("spectral_offset"))
        .def(
            "update_emitter_direction",
            [](S& s, const FloatArray& direction) {
                s.update_emitter_direction(binding::read_emitter_direction(direction));
            },
            py::arg("direction"))
        .def(
            "set_sensor",
            [](S& s, std::int32_t type, std::int32_t width, std::int32_t height, float ortho_w, float ortho_h,
               const FloatArray& camera_transform, float fov, std::int32_t projection_type, bool terrain_following) {
                const binding::SensorArguments a = binding::read_sensor_arguments(
                    type, width, height, ortho_w, ortho_h, camera_transform, fov, projection_type);
                s.set_sensor(a.block, a.tail, terrain_following);
            },
            py::arg("type"), py::arg("width"), py::arg("height"), py::arg("ortho_w"), py::arg("ortho_h"),
            py::arg("camera_transform"), py::arg("fov") = 60.0f, py::arg("projection_type") = 0,
            py::arg("terrain_following") = false)
        .def("set_sky", &S::set_sky, py::arg("spectral_offset"))
        .def("set_directional_sky", &S::set_directional_sky, py::arg("spectral_offset"))
        .def("set_hw_sky", &S::set_hw_sky, py::arg("spectral_offset"), py::arg("sun_x"), py::arg("sun_y"),
             py::arg("sun_z"))
        .def("set_repetitive", &S::set_repetitive, py::arg("count"), py::arg("scene_x_size"),
             py::arg("scene_y_size"))
        .def("n_primitives", &S::n_primitives)
        .def("instance_triangle_counts", &S::instance_triangle_counts)
        .def("get_instance_primitive_offsets", &S::get_instance_primitive_offsets)
        .def("is_populate_primitive_soa", [](const S&) { return true; })
        .def("set_populate_primitive_soa", [](S&, bool) {})
        .def("get_primitive_mat_ids",
             [](const S& s) { return binding::primitive_material_ids(s.build_world_primitive_table()); })
        .def("get_primitive_areas",
             [](const S& s) { return binding::primitive_areas(s.build_world_primitive_table()); })
        .def("get_primitive_normals",
             [](const S& s) { return binding::primitive_normals(s.build_world_primitive_table()); })
        .def("primitive_geometry",
             [](const S& s) { return binding::primitive_geometry(s.build_world_primitive_table()); })
        .def("repetitive_config",
             [](const S& s) {
                 const auto& r = s.content().repetition;
                 return py::make_tuple(r.num_repetitions, r.scene_x_size, r.scene_y_size);
             })
        .def("set_measurement_plane", &S::set_measurement_plane)
        .def("clear_for_reuse", &S::clear_for_reuse)
        .def("build_reuse_geometry", &S::require_built_acceleration_structures)
        .def("build_reuse_gas", &S::require_built_acceleration_structures)
        .def("build", &S::build)
        .def("is_built", &S::is_built)
        .def("has_meshes", &S::has_meshes)
        .def("has_gpu_meshes", &S::has_meshes)
        .def("num_instances", &S::num_instances)
        .def("total_triangles", &S::total_triangles)
        .def("max_height", [](const S& s) { return s.scene_bounds()[5]; })
        .def("min_height", [](const S& s) { return s.scene_bounds()[2]; })
        .def("aabb",
             [](const S& s) {
                 const float* b = s.scene_bounds();
                 return py::make_tuple(py::make_tuple(b[0], b[1], b[2]), py::make_tuple(b[3], b[4], b[5]));
             })
        .def("sensor_config", [](const S& s) { return binding::sensor_config(s.content()); });
}

}  // namespace vorn::vulkan
