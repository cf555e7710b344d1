// The scene-content methods every module's scene class offers, bound once for
// any scene class. Argument conversion is scene_args.h; where the modules'
// signatures, defaults or messages differ, the backend record's
// scene_arguments decide. Changing methods run under the scene's change guard
// (scene_change.h).
//
// A scene class provides: add_mesh, add_instance, add_instance_xform,
// add_instances_xform, update_instance_transform (its id type is the
// binding's), refit_ias, set_num_bands, content_for_requirements, add_material,
// add_texture2d, add_rgb_texture2d, bind_material_texture,
// upload_spectral_params, set_emitter, update_emitter_direction, set_sensor,
// set_sky, set_directional_sky, set_hw_sky, set_repetitive,
// set_measurement_plane, clear_for_reuse, build, build_reuse_gas, and the
// queries content, geometry_build_revision, n_primitives,
// instance_triangle_counts, get_instance_primitive_offsets,
// build_world_primitive_table, is_built, has_meshes, num_instances,
// total_triangles and aabb (min x, y, z, max x, y, z). A scene class that
// offers update_spectral_params(offset, values, count) gets it bound too.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/backend_traits.h"
#include "core/binding/field_program_binding.h"
#include "core/binding/module.h"
#include "core/binding/primitive_tables.h"
#include "core/binding/scene_args.h"
#include "core/binding/scene_change.h"
#include "core/binding/scene_docs.h"
#include "core/binding/sensor_report.h"

namespace vorn::binding {

namespace detail {

// The id type of Scene::update_instance_transform(id, transform).
template <class Scene, class Id>
Id instance_id_type(void (Scene::*)(Id, const float*));

// Binds `f` with keyword arguments `extra`, or with the same names shown but
// taken positionally only.
template <class Class, class F, class... Extra>
void def_named_or_positional(Class& cls, const char* name, F&& f, bool named, const Extra&... extra) {
    // The flag is known only at run time, but both calls have to compile, so f is forwarded in
    // each branch and consumed in the one that runs. Extra carries the docstring and the py::arg
    // entries alike, which is why both ways of binding show the same text and parameter names.
    if (named) {
        cls.def(name, std::forward<F>(f), extra...);
    } else {
        // pos_only() has to follow the py::arg entries, because pybind11 makes the arguments
        // before it positional-only. With ("type", "direction", "spectral_offset") a call f(0, d,
        // 4) works, while f(type=0, direction=d, spectral_offset=4) raises TypeError.
        cls.def(name, std::forward<F>(f), extra..., pybind11::pos_only());
    }
}

// Whether the scene class chooses itself whether build fills the
// per-primitive arrays (otherwise they are always made).
template <class Scene, class = void>
struct HasPopulateSwitch : std::false_type {};
// Chosen when the setter call compiles on a non-const scene; otherwise the primary template above
// answers false. Only the setter is probed, yet the branch that depends on this also calls
// is_populate_primitive_soa(), so a class has to offer both or neither.
template <class Scene>
struct HasPopulateSwitch<Scene, std::void_t<decltype(std::declval<Scene&>().set_populate_primitive_soa(true))>>
    : std::true_type {};

// Whether the scene class lets a part of its spectral table be rewritten.
template <class Scene, class = void>
struct HasSpectralUpdate : std::false_type {};
// The probe uses the argument kinds of the binding below: an integer offset, a const float pointer
// and a 64-bit count. A method with another parameter list that cannot take these counts as
// absent, and then update_spectral_params silently does not appear in Python rather than failing
// to compile.
template <class Scene>
struct HasSpectralUpdate<Scene, std::void_t<decltype(std::declval<Scene&>().update_spectral_params(
                                    0, std::declval<const float*>(), std::uint64_t{0}))>> : std::true_type {};

// Whether the scene class keeps per-primitive arrays of its own build (the
// primitive getters then read them; otherwise the world primitive table).
template <class Scene, class = void>
struct HasOwnPrimitiveArrays : std::false_type {};
// Probes through a const scene, so a non-const primitive_areas() goes undetected. A match also
// commits the class to require_primitive_tables, primitive_material_ids and primitive_normals, and
// to getters returning std::vector, since copy_to_array deduces its element type from that; a
// missing one is a compile error in the binding.
template <class Scene>
struct HasOwnPrimitiveArrays<Scene, std::void_t<decltype(std::declval<const Scene&>().primitive_areas())>>
    : std::true_type {};

// Copies into a new NumPy array that owns its memory, so what Python holds stays valid and
// unchanged when the scene is rebuilt or destroyed. The size of values must be a multiple of
// columns.
template <class T>
pybind11::array_t<T> copy_to_array(const std::vector<T>& values, pybind11::ssize_t columns = 1) {
    // Integer division: six values with three columns give two rows. Seven would also give two
    // rows, with room for six values, while the copy below writes every value; hence the multiple
    // that callers must keep to.
    const auto rows = static_cast<pybind11::ssize_t>(values.size()) / columns;
    // One column gives shape (n,) rather than (n, 1), so ids and areas come out as plain vectors
    // while normals come out as (n, 3). An empty vector gives (0,) or (0, 3), and the copy then
    // writes nothing.
    pybind11::array_t<T> out = columns == 1 ? pybind11::array_t<T>(rows) : pybind11::array_t<T>({rows, columns});
    // The new array is contiguous and row-major, so a flat copy fills it row by row: with three
    // columns, values 3 to 5 become row 1.
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

}  // namespace detail

// Adds the whole scene-content interface to cls. Bodies that need no backend rules are captureless
// lambdas wrapped by changing(), which takes only a function pointer; those that read the rules
// capture the pointer and must take the change guard themselves. The pointer is kept by the bound
// methods, so a backend passed in explicitly has to live as long as they can be called; a
// temporary would leave them dangling.
template <class Scene, class... Options>
void def_scene_content_methods(pybind11::class_<Scene, Options...>& cls,
                               const BackendTraits& backend = module_backend()) {
    namespace py = pybind11;
    using InstanceId = decltype(detail::instance_id_type(&Scene::update_instance_transform));
    // The module's own record, which outlives the module.
    const SceneArgumentRules* rules = &backend.scene_arguments;

    // --- meshes and instances ---
    cls.def("add_mesh",
            changing(+[](Scene& s, const CArray<float>& vertices, const CArray<float>& normals,
                         const CArray<std::int32_t>& indices, std::int32_t material_id, const py::object& texcoords) {
                // The arrays are converted as the argument of add_mesh, so a shape or dtype error
                // is raised before the scene's method is entered. The change guard is already held
                // by then, because changing() takes it before it calls this body.
                return s.add_mesh(read_mesh_arguments(vertices, normals, indices, material_id, texcoords));
            }),
            scene_doc(*rules, "add_mesh"), py::arg("vertices"), py::arg("normals"), py::arg("indices"), py::arg("material_id") = 0,
            py::arg("texcoords") = py::none());
    // Made once and bound in one of the two forms below, which differ in their default values
    // alone. The wrapped lambda holds just a function pointer, so copying it into the binding is
    // cheap.
    auto add_instance = changing(+[](Scene& s, std::int32_t mesh_id, float x, float y, float z, float scale) {
        return s.add_instance(mesh_id, x, y, z, scale);
    });
    // Decides whether a call may leave out the position. If it is required, add_instance(2) raises
    // TypeError; otherwise it places mesh 2 at (0, 0, 0) with scale 1. The scale is optional
    // either way.
    if (rules->instance_position_required) {
        cls.def("add_instance", add_instance, scene_doc(*rules, "add_instance"), py::arg("mesh_id"), py::arg("x"), py::arg("y"), py::arg("z"),
                py::arg("scale") = 1.0f);
    } else {
        cls.def("add_instance", add_instance, scene_doc(*rules, "add_instance"), py::arg("mesh_id"), py::arg("x") = 0.0f, py::arg("y") = 0.0f,
                py::arg("z") = 0.0f, py::arg("scale") = 1.0f);
    }
    // The keyword name of the transform comes from the rules, so the same body answers to whatever
    // name the backend's record gives.
    cls.def("add_instance_xform",
            [rules](Scene& s, std::int32_t mesh_id, const CArray<float>& xform) {
                // The guard needs a name, since an unnamed one would be released at the end of
                // this statement instead of at the end of the method. Taking it may raise, when a
                // progress callback of a run on this scene is active, and may wait with the
                // interpreter lock let go.
                [[maybe_unused]] auto guard = lock_scene_for_change(s);
                // The twelve floats live in a temporary that lasts until the end of this full
                // expression, so the pointer is good during the call and not after it. The rules
                // are passed explicitly because the default argument would read the linked
                // module's record, which need not be the backend given to this function.
                return s.add_instance_xform(mesh_id, read_instance_xform(xform, *rules).data());
            },
            scene_doc(*rules, "add_instance_xform"), py::arg("mesh_id"), py::arg(rules->instance_transform_arg));
    cls.def("add_instances_xform",
            [rules](Scene& s, std::int32_t mesh_id, const CArray<float>& xforms) {
                [[maybe_unused]] auto guard = lock_scene_for_change(s);
                // The rows have to stay in a local while the scene reads through the pointer.
                // count is in transforms, not floats: an input of shape (2, 12) gives 24 values
                // and a count of 2.
                const InstanceRows rows = read_instance_xforms(xforms, *rules);
                return s.add_instances_xform(mesh_id, rows.values.data(), rows.count);
            },
            scene_doc(*rules, "add_instances_xform"), py::arg("mesh_id"), py::arg(rules->instance_transforms_arg));
    cls.def("update_instance_transform",
            [rules](Scene& s, InstanceId id, const CArray<float>& xform) {
                // InstanceId is deduced from the scene's own method, so pybind11 checks the range
                // of the Python integer against that type. An id that does not fit, such as -1 for
                // an unsigned type, is refused with TypeError before this body runs and before the
                // guard is taken.
                [[maybe_unused]] auto guard = lock_scene_for_change(s);
                s.update_instance_transform(id, read_instance_xform(xform, *rules).data());
            },
            scene_doc(*rules, "update_instance_transform"), py::arg(rules->instance_id_arg), py::arg(rules->instance_transform_arg));
    cls.def("refit_ias", changing(+[](Scene& s) { s.refit_ias(); }), scene_doc(*rules, "refit_ias"));
    // A second name for refit_ias with the same body; a change to one has to be made to the other.
    cls.def("refit_instances", changing(+[](Scene& s) { s.refit_ias(); }), scene_doc(*rules, "refit_instances"));
    cls.def("set_num_bands", changing(+[](Scene& s, std::int32_t bands) { s.set_num_bands(bands); }),
            scene_doc(*rules, "set_num_bands"), py::arg("num_bands"), py::pos_only());

    // --- materials, textures, spectra ---
    def_set_field_program_requirements(cls, [](Scene& s) -> scene::SceneContent& {
        // The reference return type must be spelled out. A deduced one would drop the reference
        // and yield a copy, and requirements set on that copy would never reach the scene.
        return s.content_for_requirements();
    });
    cls.def("add_material",
            changing(+[](Scene& s, std::int32_t type, std::int32_t offset, const py::list& scalar_params,
                         std::int32_t energy_policy, const std::string& surface_id) {
                // A list of ten scalars keeps its first eight. The array starts zero-filled, and
                // the scene gets the surface hash rather than the string. Note the change of order
                // on the next line: Python passes scalar_params before energy_policy, the scene
                // takes them last.
                const MaterialArguments a = read_material_arguments(type, scalar_params, surface_id);
                return s.add_material(type, offset, energy_policy, a.surface_id, a.scalar_params);
            }),
            scene_doc(*rules, "add_material"), py::arg("type"), py::arg("offset"), py::arg("scalar_params") = py::list(), py::arg("energy_policy") = 0,
            py::arg("surface_id") = std::string());
    cls.def("add_texture2d",
            changing(+[](Scene& s, std::int32_t width, std::int32_t height, std::int32_t channels,
                         const CArray<float>& values, const CArray<float>& wavelengths, std::int32_t mapping,
                         std::int32_t filter, std::int32_t wrap, float outside_spectral_value,
                         const py::object& world_to_texel, std::int32_t mip_level_count, const py::object& validity) {
                // The reader is not given width, height or channels, so it cannot compare them
                // with the length of values. Only the scene's add_texture2d, which gets both, is
                // in a position to do that.
                const TextureArguments a =
                    read_texture2d_arguments(values, wavelengths, mapping, filter, wrap, outside_spectral_value,
                                             world_to_texel, mip_level_count, validity);
                return s.add_texture2d(width, height, channels, a.values, a.wavelengths, a.sampling, a.validity);
            }),
            scene_doc(*rules, "add_texture2d"), py::arg("width"), py::arg("height"), py::arg("channels"), py::arg("values"), py::arg("wavelengths"),
            py::arg("mapping"), py::arg("filter"), py::arg("wrap"), py::arg("outside_spectral_value"),
            py::arg("world_to_texel") = py::none(), py::arg("mip_level_count") = 1, py::arg("validity") = py::none());
    cls.def("add_rgb_texture2d",
            changing(+[](Scene& s, std::int32_t width, std::int32_t height, const CArray<float>& values,
                         bool decode_srgb, const CArray<float>& model_scale, const CArray<float>& model_data,
                         std::int32_t mapping, std::int32_t filter, std::int32_t wrap, float outside_spectral_value,
                         const py::object& world_to_texel, std::int32_t mip_level_count, const py::object& validity) {
                // The reader does not see decode_srgb, so the values it returns are still as the
                // caller encoded them. The flag travels on beside them, and decoding here as well
                // would apply it twice if the scene acts on it.
                const RgbTextureArguments a =
                    read_rgb_texture2d_arguments(values, model_scale, model_data, mapping, filter, wrap,
                                                 outside_spectral_value, world_to_texel, mip_level_count, validity);
                return s.add_rgb_texture2d(width, height, a.values, decode_srgb, a.model_scale, a.model_data,
                                           a.sampling, a.validity);
            }),
            scene_doc(*rules, "add_rgb_texture2d"), py::arg("width"), py::arg("height"), py::arg("values"), py::arg("decode_srgb"), py::arg("model_scale"),
            py::arg("model_data"), py::arg("mapping"), py::arg("filter"), py::arg("wrap"),
            py::arg("outside_spectral_value"), py::arg("world_to_texel") = py::none(),
            py::arg("mip_level_count") = 1, py::arg("validity") = py::none());
    cls.def("bind_material_texture",
            changing(+[](Scene& s, std::int32_t material_id, std::int32_t quantity, std::int32_t resource_id,
                         std::int32_t fallback_kind, float fallback_value) {
                s.bind_material_texture(material_id, quantity, resource_id, fallback_kind, fallback_value);
            }),
            scene_doc(*rules, "bind_material_texture"), py::arg("material_id"), py::arg("quantity"), py::arg("resource_id"), py::arg("fallback_kind") = 0,
            py::arg("fallback_value") = 0.0f);
    // One flag governs upload_spectral_params, update_spectral_params, set_emitter and
    // update_emitter_direction, so these accept keywords together or not at all. The measurement
    // plane has a flag of its own.
    const bool keywords = rules->emitter_and_spectra_keywords;
    // Both read the whole table before the scene changes.
    detail::def_named_or_positional(cls, "upload_spectral_params",
                                    [rules](Scene& s, const CArray<float>& parameters) {
                                        // Read before the guard, unlike the transforms above: a
                                        // bad array fails without waiting for running queries. The
                                        // values are also taken before the interpreter lock is let
                                        // go in that wait, during which another Python thread
                                        // could write into the caller's array.
                                        std::vector<float> values = read_spectral_params(parameters, *rules);
                                        [[maybe_unused]] auto guard = lock_scene_for_change(s);
                                        // The local vector is not needed afterwards, so it is
                                        // moved, which lets the scene take over the buffer of a
                                        // large table instead of copying it.
                                        s.upload_spectral_params(std::move(values));
                                    },
                                    keywords, scene_doc(*rules, "upload_spectral_params"), py::arg("parameters"));
    // The discarded branch of if constexpr is not instantiated, so a scene class without the
    // method still compiles and its Python class simply has no such attribute.
    if constexpr (detail::HasSpectralUpdate<Scene>::value) {
        detail::def_named_or_positional(cls, "update_spectral_params",
                                        [rules](Scene& s, std::int32_t offset, const CArray<float>& parameters) {
                                            const std::vector<float> values = read_spectral_params(parameters, *rules);
                                            [[maybe_unused]] auto guard = lock_scene_for_change(s);
                                            // The scene gets a pointer into the local vector,
                                            // valid for this call only, and a count in floats. For
                                            // example, offset 100 with five parameters passes a
                                            // count of 5.
                                            s.update_spectral_params(offset, values.data(), values.size());
                                        },
                                        keywords, scene_doc(*rules, "update_spectral_params"), py::arg("offset"), py::arg("parameters"));
    }
    cls.def("geometry_build_revision", [](const Scene& s) { return s.geometry_build_revision(); }, scene_doc(*rules, "geometry_build_revision"));

    // --- emitter, sensor, sky, repetition ---
    detail::def_named_or_positional(
        cls, "set_emitter",
        changing(+[](Scene& s, std::int32_t type, const CArray<float>& direction, std::int32_t spectral_offset) {
            // The direction is converted while the arguments are evaluated, so an array that is
            // refused leaves the current emitter as it was. Items after the third are not passed
            // on.
            s.set_emitter(type, read_emitter_direction(direction), spectral_offset);
        }),
        keywords, scene_doc(*rules, "set_emitter"), py::arg("type"), py::arg("direction"), py::arg("spectral_offset"));
    detail::def_named_or_positional(cls, "update_emitter_direction",
                                    changing(+[](Scene& s, const CArray<float>& direction) {
                                        s.update_emitter_direction(read_emitter_direction(direction));
                                    }),
                                    keywords, scene_doc(*rules, "update_emitter_direction"), py::arg("direction"));
    cls.def("set_sensor",
            [rules](Scene& s, std::int32_t type, std::int32_t width, std::int32_t height, float ortho_w,
                     float ortho_h, const CArray<float>& camera_transform, float fov, std::int32_t projection_type,
                     bool terrain_following) {
                [[maybe_unused]] auto guard = lock_scene_for_change(s);
                // The field of view is in degrees up to this point: the default 60 becomes about
                // 1.047 radians in the record. terrain_following is not part of the record and
                // goes to the scene separately.
                const SensorArguments a = read_sensor_arguments(type, width, height, ortho_w, ortho_h,
                                                                camera_transform, fov, projection_type, *rules);
                s.set_sensor(a.block, a.tail, terrain_following);
            },
            scene_doc(*rules, "set_sensor"), py::arg("type"), py::arg("width"), py::arg("height"), py::arg("ortho_w"), py::arg("ortho_h"),
            py::arg(rules->camera_transform_arg), py::arg("fov") = 60.0f, py::arg("projection_type") = 0,
            py::arg("terrain_following") = false);
    cls.def("set_sky", changing(+[](Scene& s, std::int32_t offset) { s.set_sky(offset); }),
            scene_doc(*rules, "set_sky"), py::arg("spectral_offset"));
    cls.def("set_directional_sky", changing(+[](Scene& s, std::int32_t offset) { s.set_directional_sky(offset); }),
            scene_doc(*rules, "set_directional_sky"), py::arg("spectral_offset"));
    cls.def("set_hw_sky",
            changing(+[](Scene& s, std::int32_t offset, float x, float y, float z) { s.set_hw_sky(offset, x, y, z); }),
            scene_doc(*rules, "set_hw_sky"), py::arg("spectral_offset"), py::arg("sun_x"), py::arg("sun_y"), py::arg("sun_z"));
    cls.def("set_repetitive",
            changing(+[](Scene& s, std::int32_t count, float x, float y) { s.set_repetitive(count, x, y); }),
            scene_doc(*rules, "set_repetitive"), py::arg(rules->repetitions_arg), py::arg("scene_x_size"), py::arg("scene_y_size"));
    // The tuple has the order of the set_repetitive arguments, so its items can be passed back to
    // that method unchanged.
    cls.def("repetitive_config", [](const Scene& s) {
        const auto& r = s.content().repetition;
        return py::make_tuple(r.num_repetitions, r.scene_x_size, r.scene_y_size);
    }, scene_doc(*rules, "repetitive_config"));
    cls.def("sensor_config", [](const Scene& s) { return sensor_config(s.content()); }, scene_doc(*rules, "sensor_config"));
    detail::def_named_or_positional(
        cls, "set_measurement_plane", changing(+[](Scene& s, float height) { s.set_measurement_plane(height); }),
        rules->measurement_plane_keyword, scene_doc(*rules, "set_measurement_plane"), py::arg("height"));

    // --- build, bounds and primitive tables ---
    // A refused build keeps every run away until a build succeeds (build_refusal.h).
    auto build = changing(+[](Scene& s) {
        // The build is handed over as a callable so that record() runs around it and learns how it
        // ended. Calling s.build() directly would bypass that bookkeeping.
        s.content_for_requirements().build_refusal.record([&s] { s.build(); });
    });
    auto build_reuse = changing(+[](Scene& s) {
        // Uses the same build_refusal object as the full build, so both kinds of build share one
        // refusal state.
        s.content_for_requirements().build_refusal.record([&s] { s.build_reuse_gas(); });
    });
    cls.def("build", build, scene_doc(*rules, "build"));
    cls.def("clear_for_reuse", changing(+[](Scene& s) { s.clear_for_reuse(); }), scene_doc(*rules, "clear_for_reuse"));
    cls.def("build_reuse_gas", build_reuse, scene_doc(*rules, "build_reuse_gas"));
    cls.def("build_reuse_geometry", build_reuse, scene_doc(*rules, "build_reuse_geometry"));
    cls.def("is_built", [](const Scene& s) { return s.is_built(); }, scene_doc(*rules, "is_built"));
    cls.def("has_meshes", [](const Scene& s) { return s.has_meshes(); }, scene_doc(*rules, "has_meshes"));
    cls.def("has_gpu_meshes", [](const Scene& s) { return s.has_meshes(); }, scene_doc(*rules, "has_gpu_meshes"));
    cls.def("num_instances", [](const Scene& s) { return s.num_instances(); }, scene_doc(*rules, "num_instances"));
    cls.def("total_triangles", [](const Scene& s) { return s.total_triangles(); }, scene_doc(*rules, "total_triangles"));
    // Height is the z axis. The box is ordered min x, y, z, max x, y, z, so index 5 is the top and
    // index 2 the bottom: for (0, 0, -1, 10, 10, 4) the maximum is 4 and the minimum -1.
    cls.def("max_height", [](const Scene& s) { return s.aabb()[5]; }, scene_doc(*rules, "max_height"));
    cls.def("min_height", [](const Scene& s) { return s.aabb()[2]; }, scene_doc(*rules, "min_height"));
    cls.def("aabb", [](const Scene& s) {
        // Asked for once, so both corners come from the same box. The flat example (0, 0, -1, 10,
        // 10, 4) becomes ((0, 0, -1), (10, 10, 4)).
        const auto b = s.aabb();
        return py::make_tuple(py::make_tuple(b[0], b[1], b[2]), py::make_tuple(b[3], b[4], b[5]));
    }, scene_doc(*rules, "aabb"));
    cls.def("n_primitives", [](const Scene& s) { return s.n_primitives(); },
            scene_doc(*rules, "n_primitives"));
    cls.def("instance_triangle_counts", [](const Scene& s) { return s.instance_triangle_counts(); }, scene_doc(*rules, "instance_triangle_counts"));
    if constexpr (detail::HasOwnPrimitiveArrays<Scene>::value) {
        cls.def("get_instance_primitive_offsets",
                [](const Scene& s) {
                    // The check has to come before the arrays are touched. Offsets and material
                    // ids pass false, areas and normals pass true; a new getter must pick the flag
                    // that fits the array it reads.
                    s.require_primitive_tables("get_instance_primitive_offsets", false);
                    return detail::copy_to_array(s.get_instance_primitive_offsets());
                },
                scene_doc(*rules, "get_instance_primitive_offsets"));
    } else {
        cls.def("get_instance_primitive_offsets", [](const Scene& s) { return s.get_instance_primitive_offsets(); }, scene_doc(*rules, "get_instance_primitive_offsets"));
    }
    if constexpr (detail::HasPopulateSwitch<Scene>::value) {
        cls.def("is_populate_primitive_soa", [](const Scene& s) { return s.is_populate_primitive_soa(); },
                scene_doc(*rules, "is_populate_primitive_soa"));
        cls.def("set_populate_primitive_soa",
                changing(+[](Scene& s, bool enabled) { s.set_populate_primitive_soa(enabled); }),
                scene_doc(*rules, "set_populate_primitive_soa"), py::arg("enabled"));
    } else {
        // Without a switch the arrays are always made, so the answer is fixed: after
        // set_populate_primitive_soa(False) it is still True.
        cls.def("is_populate_primitive_soa", [](const Scene&) { return true; }, scene_doc(*rules, "is_populate_primitive_soa"));
        // Accepts the call and does nothing, so scripts written for a class with the switch keep
        // running. As nothing changes, no guard is taken, and the call is not refused during a
        // progress callback.
        cls.def("set_populate_primitive_soa", [](Scene&, bool) {}, scene_doc(*rules, "set_populate_primitive_soa"),
                py::arg("enabled"), py::pos_only());
    }
    if constexpr (detail::HasOwnPrimitiveArrays<Scene>::value) {
        cls.def("get_primitive_mat_ids", [](const Scene& s) {
            s.require_primitive_tables("get_primitive_mat_ids", false);
            return detail::copy_to_array(s.primitive_material_ids());
        }, scene_doc(*rules, "get_primitive_mat_ids"));
        cls.def("get_primitive_areas", [](const Scene& s) {
            s.require_primitive_tables("get_primitive_areas", true);
            return detail::copy_to_array(s.primitive_areas());
        }, scene_doc(*rules, "get_primitive_areas"));
        cls.def("get_primitive_normals", [](const Scene& s) {
            s.require_primitive_tables("get_primitive_normals", true);
            // Normals are stored flat, three values per primitive, and the column count turns them
            // into rows: six floats become shape (2, 3).
            return detail::copy_to_array(s.primitive_normals(), 3);
        }, scene_doc(*rules, "get_primitive_normals"));
    } else {
        // The unqualified name is the free function that takes a table, not a scene method. This
        // getter and the two below each ask the scene for the table again on every call, and
        // nothing is kept between them here.
        cls.def("get_primitive_mat_ids",
                [](const Scene& s) { return primitive_material_ids(s.build_world_primitive_table()); }, scene_doc(*rules, "get_primitive_mat_ids"));
        cls.def("get_primitive_areas",
                [](const Scene& s) { return primitive_areas(s.build_world_primitive_table()); }, scene_doc(*rules, "get_primitive_areas"));
        cls.def("get_primitive_normals",
                [](const Scene& s) { return primitive_normals(s.build_world_primitive_table()); }, scene_doc(*rules, "get_primitive_normals"));
    }
    // Bound outside the branches above, so it reads the world primitive table even for a class
    // with arrays of its own. Every scene class therefore has to provide
    // build_world_primitive_table().
    cls.def("primitive_geometry", [](const Scene& s) { return primitive_geometry(s.build_world_primitive_table()); }, scene_doc(*rules, "primitive_geometry"));
}

}  // namespace vorn::binding
