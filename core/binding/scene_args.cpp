/*
 * Turns the arguments of Python scene calls into plain C++ scene values, and throws when their
 * shape or type code does not fit. Most readers check dimensions, then copy the elements into
 * vectors or fixed arrays, so their results hold no view of the NumPy data. Optional arguments
 * arrive as Python objects, where None selects a default. Where a reader takes SceneArgumentRules,
 * the rules choose the accepted shape, the error or the angle conversion. Two functions go on to
 * store into the scene, and one goes the other way, from a stored turbid medium to a Python dict.
 */
#include "core/binding/scene_args.h"

#include <algorithm>
#include <stdexcept>

#include "core/capabilities/identities.h"
#include "core/capabilities/scene/materials.h"

namespace vorn::binding {
namespace {

// pybind11 translates std::invalid_argument into a Python ValueError. Being noreturn, it lets
// callers use it as a guard and carry on below as if the condition held.
[[noreturn]] void value_error(const char* message) { throw std::invalid_argument(message); }

// The dimension test has to come first, because asking a one-dimensional array for shape(1) throws
// pybind11's own index error instead of the caller's message. Zero rows pass: shape (0, 3) has
// three columns.
bool has_columns(const py::array& a, py::ssize_t columns) { return a.ndim() == 2 && a.shape(1) == columns; }

// NumPy's own conversion, so that its error propagates unchanged.
py::array numpy_asarray(const py::object& obj, const char* dtype) {
    // asarray also takes lists and tuples, which is why the optional arguments can be declared as
    // py::object. The dtype is passed by keyword and forces the element type the readers then
    // view.
    return py::module_::import("numpy").attr("asarray")(obj, py::arg("dtype") = dtype);
}

// Needs a one-dimensional array: unchecked<1>() throws std::domain_error for any other dimension.
// Callers that want their own wording test ndim() beforehand.
std::vector<float> flat_to_vector(const CArray<float>& a) {
    auto view = a.unchecked<1>();
    std::vector<float> out(static_cast<std::size_t>(view.shape(0)));
    for (py::ssize_t k = 0; k < view.shape(0); ++k) out[static_cast<std::size_t>(k)] = view(k);
    return out;
}

// None gives the identity mapping. Otherwise the shape must be exactly (6,), so a (2, 3) array is
// refused although it also holds six values.
std::array<float, 6> read_world_to_texel(const py::object& obj) {
    if (obj.is_none()) return scene::kIdentityWorldToTexel;
    CArray<float> a = numpy_asarray(obj, "float32");
    if (a.ndim() != 1 || a.shape(0) != 6) value_error("world_to_texel must be a flat array of six coefficients");
    std::array<float, 6> out{};
    auto view = a.unchecked<1>();
    for (int k = 0; k < 6; ++k) out[static_cast<std::size_t>(k)] = view(k);
    return out;
}

// None and an empty array both come back as an empty vector, so a caller cannot tell them apart
// afterwards. Booleans convert through uint8: [True, False] becomes 1, 0.
std::vector<std::uint8_t> read_validity(const py::object& obj) {
    if (obj.is_none()) return {};
    CArray<std::uint8_t> a = numpy_asarray(obj, "uint8");
    if (a.ndim() != 1) value_error("texture validity must be a flat array");
    auto view = a.unchecked<1>();
    std::vector<std::uint8_t> out(static_cast<std::size_t>(view.shape(0)));
    for (py::ssize_t k = 0; k < view.shape(0); ++k) out[static_cast<std::size_t>(k)] = view(k);
    return out;
}

// mapping, filter and wrap share one integer type, so swapping two of them at a call still
// compiles; keep the order in step with both texture readers. The codes are stored as given.
scene::TextureSampling make_sampling(std::int32_t mapping, std::int32_t filter, std::int32_t wrap, float outside,
                                     const std::array<float, 6>& world_to_texel, std::int32_t mip_level_count) {
    scene::TextureSampling s;
    s.mapping = mapping;
    s.filter = filter;
    s.wrap = wrap;
    s.outside_spectral_value = outside;
    s.world_to_texel = world_to_texel;
    s.mip_level_count = mip_level_count;
    return s;
}

}  // namespace

// Checks the column counts before any view is opened, then fills one mesh that is returned by
// value. An exception part way through therefore leaves no half-filled mesh with the caller.
scene::SceneMesh read_mesh_arguments(const CArray<float>& vertices, const CArray<float>& normals,
                                     const CArray<std::int32_t>& indices, std::int32_t material_id,
                                     const py::object& texcoords) {
    if (!has_columns(vertices, 3) || !has_columns(normals, 3) || !has_columns(indices, 3)) {
        value_error("vertices, normals, and indices must have shape (N, 3)");
    }
    scene::SceneMesh mesh;
    mesh.material = material_id;
    // None leaves mesh.texcoords empty. When given, there must be one pair per vertex: four
    // vertices need shape (4, 2), and (3, 2) is refused.
    if (!texcoords.is_none()) {
        CArray<float> uv = numpy_asarray(texcoords, "float32");
        if (!has_columns(uv, 2) || uv.shape(0) != vertices.shape(0)) {
            value_error("texcoords must have shape (N, 2) matching vertices");
        }
        auto view = uv.unchecked<2>();
        mesh.texcoords.resize(static_cast<std::size_t>(view.shape(0)));
        for (py::ssize_t r = 0; r < view.shape(0); ++r) mesh.texcoords[static_cast<std::size_t>(r)] = {view(r, 0), view(r, 1)};
    }
    auto read3 = [](const CArray<float>& a, std::vector<physics::Vec3>& out) {
        auto view = a.unchecked<2>();
        out.resize(static_cast<std::size_t>(view.shape(0)));
        for (py::ssize_t r = 0; r < view.shape(0); ++r) {
            out[static_cast<std::size_t>(r)] = {view(r, 0), view(r, 1), view(r, 2)};
        }
    };
    // Must precede read3: its resize then grows within this capacity without reallocating. With
    // 100 vertices the capacity is at least 101 and the size ends at 100.
    mesh.vertices.reserve(static_cast<std::size_t>(vertices.shape(0)) + 1);  // the spare add_mesh keeps
    read3(vertices, mesh.vertices);
    read3(normals, mesh.normals);
    auto tri = indices.unchecked<2>();
    mesh.triangles.resize(static_cast<std::size_t>(tri.shape(0)));
    for (py::ssize_t r = 0; r < tri.shape(0); ++r) {
        mesh.triangles[static_cast<std::size_t>(r)] = {tri(r, 0), tri(r, 1), tri(r, 2)};
    }
    return mesh;
}

// The rules pick between two contracts. Under any_of_12 the shapes (12,), (1, 12) and (3, 4) are
// all accepted, and for (3, 4) the element at row 1, column 2 lands in slot 1 * 4 + 2 = 6.
// Otherwise only a flat array of twelve passes.
std::array<float, 12> read_instance_xform(const CArray<float>& xform, const SceneArgumentRules& rules) {
    if (rules.instance_transform_shape == SceneArgumentRules::TransformShape::any_of_12) {
        // Read in row-major order.
        if (xform.ndim() < 1 || xform.size() != 12) value_error(rules.instance_transform_message);
        const std::vector<float> all = values_of(xform);
        std::array<float, 12> out{};
        for (int k = 0; k < 12; ++k) out[static_cast<std::size_t>(k)] = all[static_cast<std::size_t>(k)];
        return out;
    }
    if (xform.ndim() != 1 || xform.shape(0) != 12) value_error(rules.instance_transform_message);
    auto view = xform.unchecked<1>();
    std::array<float, 12> out{};
    for (int k = 0; k < 12; ++k) out[static_cast<std::size_t>(k)] = view(k);
    return out;
}

// Packs the rows back to back, twelve floats each, so values.size() equals count * 12. Shape (0,
// 12) is accepted and yields count 0 with no values.
InstanceRows read_instance_xforms(const CArray<float>& xforms, const SceneArgumentRules& rules) {
    if (!has_columns(xforms, 12)) {
        // The exception type is part of the module's rules because Python callers see it:
        // RuntimeError here, ValueError below.
        if (rules.instance_transforms_error == SceneArgumentRules::Error::runtime_error) {
            throw std::runtime_error(rules.instance_transforms_message);
        }
        value_error(rules.instance_transforms_message);
    }
    auto view = xforms.unchecked<2>();
    InstanceRows rows;
    rows.count = static_cast<std::uint64_t>(view.shape(0));
    rows.values.resize(static_cast<std::size_t>(rows.count) * 12);
    // Row r starts at r * 12, so row 2, column 3 is stored at index 27.
    for (py::ssize_t r = 0; r < view.shape(0); ++r) {
        for (py::ssize_t k = 0; k < 12; ++k) rows.values[static_cast<std::size_t>(r * 12 + k)] = view(r, k);
    }
    return rows;
}

// Resolves the surface identifier, then checks the type, then reads the scalars. The order decides
// which error is reported when several arguments are wrong.
MaterialArguments read_material_arguments(std::int32_t type, const py::list& scalar_params,
                                          const std::string& surface_id) {
    MaterialArguments args{};
    if (type == scene::kMaterialBuiltinSurface) {
        args.surface_id = builtin_surface_id(surface_id);
        // The lookup reports an unknown name through the same kNoBuiltinSurface value that marks
        // other material types below, so it has to be rejected here or the two cases would merge.
        if (args.surface_id == kNoBuiltinSurface) {
            throw std::invalid_argument("unknown built-in Surface identifier: " + surface_id + " (accepted: " +
                                        builtin_surface_names() + ")");
        }
    } else {
        if (!surface_id.empty()) value_error("surface_id is valid only for a registered Surface");
        args.surface_id = kNoBuiltinSurface;
    }
    // After the Surface check, which names a misplaced identifier first. Any
    // other type has no surface model: it would shade black on one module
    // and be refused at run time on another.
    if (!scene::known_material_type(type)) {
        throw std::invalid_argument("material type " + std::to_string(type) +
                                    " is not supported; the accepted types are 0 (diffuse), 1 (RPV), 11 (medium "
                                    "boundary), 13 (leaf) and 14 (built-in Surface)");
    }
    // At most eight scalars are read and further entries are ignored. With three given, slots 3 to
    // 7 keep their initial value from args{}. An entry that cannot convert to float throws.
    const std::size_t n = std::min<std::size_t>(8, scalar_params.size());
    for (std::size_t k = 0; k < n; ++k) args.scalar_params[k] = py::cast<float>(scalar_params[k]);
    return args;
}

// The arguments are read completely before the table is touched, so a rejected argument adds no
// material.
std::size_t add_material(scene::MaterialTable& materials, std::int32_t type, std::int32_t offset,
                         const py::list& scalar_params, std::int32_t energy_policy, const std::string& surface_id) {
    const MaterialArguments args = read_material_arguments(type, scalar_params, surface_id);
    return materials.add_material(type, offset, energy_policy, args.surface_id, args.scalar_params);
}

// The dimension check comes first so that flat_to_vector does not fail with pybind11's message.
// Validity is read before world_to_texel, so its error is the one reported if both are wrong.
TextureArguments read_texture2d_arguments(const CArray<float>& values, const CArray<float>& wavelengths,
                                          std::int32_t mapping, std::int32_t filter, std::int32_t wrap,
                                          float outside_spectral_value, const py::object& world_to_texel,
                                          std::int32_t mip_level_count, const py::object& validity) {
    if (values.ndim() != 1 || wavelengths.ndim() != 1) value_error("texture values and wavelengths must be flat arrays");
    TextureArguments args;
    args.validity = read_validity(validity);
    args.sampling = make_sampling(mapping, filter, wrap, outside_spectral_value, read_world_to_texel(world_to_texel),
                                  mip_level_count);
    args.values = flat_to_vector(values);
    args.wavelengths = flat_to_vector(wavelengths);
    return args;
}

// Follows the same steps as read_texture2d_arguments, with the two model arrays in place of the
// wavelengths. All three arrays must be one-dimensional.
RgbTextureArguments read_rgb_texture2d_arguments(const CArray<float>& values, const CArray<float>& model_scale,
                                                 const CArray<float>& model_data, std::int32_t mapping,
                                                 std::int32_t filter, std::int32_t wrap,
                                                 float outside_spectral_value, const py::object& world_to_texel,
                                                 std::int32_t mip_level_count, const py::object& validity) {
    if (values.ndim() != 1 || model_scale.ndim() != 1 || model_data.ndim() != 1) {
        value_error("RGB values and RGB2Spec model arrays must be flat");
    }
    RgbTextureArguments args;
    args.validity = read_validity(validity);
    args.sampling = make_sampling(mapping, filter, wrap, outside_spectral_value, read_world_to_texel(world_to_texel),
                                  mip_level_count);
    args.values = flat_to_vector(values);
    args.model_scale = flat_to_vector(model_scale);
    args.model_data = flat_to_vector(model_data);
    return args;
}

// Makes the file-local flat_to_vector available to other sources, with its one-dimension
// requirement.
std::vector<float> read_flat_floats(const CArray<float>& values) { return flat_to_vector(values); }

std::vector<float> read_spectral_params(const CArray<float>& values, const SceneArgumentRules& rules) {
    // The strict branch throws for anything but one dimension, while the other makes no dimension
    // check here.
    return rules.spectral_params_one_dimension ? read_flat_floats(values) : values_of(values);
}

std::array<float, 3> read_emitter_direction(const CArray<float>& direction) {
    // Opening the view first rejects arrays that are not one-dimensional, which makes shape(0)
    // valid below. Values after the third are ignored.
    auto view = direction.unchecked<1>();
    // Reading three values of a shorter array would read past its end.
    if (view.shape(0) < 3) value_error("emitter direction must contain three values");
    return {view(0), view(1), view(2)};
}

SensorArguments read_sensor_arguments(std::int32_t type, std::int32_t width, std::int32_t height, float ortho_w,
                                      float ortho_h, const CArray<float>& cam_xform, float fov_degrees,
                                      std::int32_t projection_type, const SceneArgumentRules& rules) {
    SensorArguments s;
    s.block.type = type;
    s.block.width = width;
    s.block.height = height;
    s.block.ortho_width = ortho_w;
    s.block.ortho_height = ortho_h;
    // The degree conversion comes from the rules, so a change to it belongs there and not here.
    s.block.fov = rules.fov_radians(fov_degrees);
    s.tail.projection_type = projection_type;
    // The matrix must arrive flattened: a (4, 4) array throws here. Of a longer array only the
    // first 16 values are used, and a shorter one writes only as many entries as it has.
    auto view = cam_xform.unchecked<1>();
    const py::ssize_t n = view.shape(0) < 16 ? view.shape(0) : 16;
    for (py::ssize_t k = 0; k < n; ++k) s.block.camera_to_world[k] = view(k);
    return s;
}

// Hands the five arrays on as separate vectors in this order; their lengths are not compared here.
void set_optical_turbid_media(scene::SceneContent& content, const CArray<float>& leaf_area_density,
                              const CArray<std::int32_t>& leaf_angle_types, const CArray<std::int32_t>& orientations,
                              const CArray<float>& leaf_characteristic_lengths,
                              const CArray<std::int32_t>& material_medium_ids) {
    content.set_optical_turbid_media(values_of(leaf_area_density), values_of(leaf_angle_types),
                                     values_of(orientations), values_of(leaf_characteristic_lengths),
                                     values_of(material_medium_ids));
}

py::dict optical_turbid_medium_dict(const scene::OpticalTurbidMediaTable& media, std::int64_t medium_id) {
    // The cast lets one comparison cover both ends: -1 becomes 18446744073709551615 and fails like
    // an index past the end. pybind11 raises std::out_of_range as IndexError.
    if (static_cast<std::uint64_t>(medium_id) >= media.media.size()) throw std::out_of_range("invalid vector subscript");
    const scene::OpticalTurbidMedium& m = media.media[static_cast<std::size_t>(medium_id)];
    py::dict d;
    d["leaf_area_density"] = m.leaf_area_density;
    d["leaf_characteristic_length"] = m.leaf_characteristic_length;
    d["leaf_angle_type"] = m.leaf_angle_type;
    d["orientation"] = m.orientation;
    d["material_id"] = m.material_id;
    // Any kind other than kMediumHomogeneous is reported as "vegetation", so a new kind would need
    // its own case here.
    d["medium_kind"] = m.medium_kind == scene::kMediumHomogeneous ? "homogeneous" : "vegetation";
    d["homogeneous_spectral_offset"] = m.homogeneous_spectral_offset;
    d["homogeneous_temperature"] = m.homogeneous_temperature;
    d["extinction_majorant"] = m.extinction_majorant;
    d["maximum_scattering"] = m.maximum_scattering;
    // Builds a new Python list in stored order, so editing it from Python leaves the table
    // unchanged.
    py::list g;
    for (float v : m.projection_g) g.append(v);
    d["projection_g"] = g;
    return d;
}

}  // namespace vorn::binding
