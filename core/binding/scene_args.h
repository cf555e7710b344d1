// Argument conversion of the scene-content methods, shared by the scene
// managers of all three modules: NumPy shape and dtype checks with their
// messages, and conversion into the core scene records. Every check runs
// before anything of the scene changes. Where the modules read or word an
// argument differently, the rules of a backend record decide (by default the
// record of the module this is linked into).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/backend_traits.h"
#include "core/binding/array_readers.h"
#include "core/binding/module.h"
#include "core/capabilities/scene/scene_content.h"

namespace vorn::binding {

namespace py = pybind11;

// Array parameters are any array-like NumPy can cast to the element type,
// read as array_readers.h says.

inline const SceneArgumentRules& this_backend() { return module_backend().scene_arguments; }

// --- geometry ------------------------------------------------------------------

// add_mesh: vertices, normals and indices two-dimensional with 3 columns;
// texcoords None or convertible to float32 with shape (vertex rows, 2).
// The counts themselves are checked when the mesh is added.
scene::SceneMesh read_mesh_arguments(const CArray<float>& vertices, const CArray<float>& normals,
                                     const CArray<std::int32_t>& indices, std::int32_t material_id,
                                     const py::object& texcoords);

// One instance transform (12 floats, row-major 3 x 4).
std::array<float, 12> read_instance_xform(const CArray<float>& xform, const SceneArgumentRules& rules = this_backend());

// A batch of transforms: N rows of 12 floats, flattened row by row.
struct InstanceRows {
    std::vector<float> values;
    std::uint64_t count = 0;
};
InstanceRows read_instance_xforms(const CArray<float>& xforms, const SceneArgumentRules& rules = this_backend());

// --- materials -----------------------------------------------------------------

struct MaterialArguments {
    std::uint32_t surface_id;               // built-in Surface hash, or all ones
    std::array<float, 8> scalar_params{};   // the first eight items; later ones ignored
};
// Resolves the Surface identifier and converts the scalar parameters, so that
// a bad item refuses the call before the material is appended.
MaterialArguments read_material_arguments(std::int32_t type, const py::list& scalar_params,
                                          const std::string& surface_id);

// The whole add_material of a scene: converted arguments, then the append.
std::size_t add_material(scene::MaterialTable& materials, std::int32_t type, std::int32_t offset,
                         const py::list& scalar_params, std::int32_t energy_policy, const std::string& surface_id);

// --- textures ------------------------------------------------------------------

struct TextureArguments {
    std::vector<float> values;
    std::vector<float> wavelengths;
    scene::TextureSampling sampling;
    std::vector<std::uint8_t> validity;
};
TextureArguments read_texture2d_arguments(const CArray<float>& values, const CArray<float>& wavelengths,
                                          std::int32_t mapping, std::int32_t filter, std::int32_t wrap,
                                          float outside_spectral_value, const py::object& world_to_texel,
                                          std::int32_t mip_level_count, const py::object& validity);

struct RgbTextureArguments {
    std::vector<float> values;
    std::vector<float> model_scale;
    std::vector<float> model_data;
    scene::TextureSampling sampling;
    std::vector<std::uint8_t> validity;
};
RgbTextureArguments read_rgb_texture2d_arguments(const CArray<float>& values, const CArray<float>& model_scale,
                                                 const CArray<float>& model_data, std::int32_t mapping,
                                                 std::int32_t filter, std::int32_t wrap,
                                                 float outside_spectral_value, const py::object& world_to_texel,
                                                 std::int32_t mip_level_count, const py::object& validity);

// --- flat arrays, sensor, emitter ----------------------------------------------

// A one-dimensional array in index order (any strides); other dimension counts
// fail with ValueError "array has incorrect number of dimensions: <n>; expected 1".
std::vector<float> read_flat_floats(const CArray<float>& values);
// A spectral parameter table (upload_spectral_params, update_spectral_params):
// read_flat_floats or every element in row-major order (values_of), as the
// rules say.
std::vector<float> read_spectral_params(const CArray<float>& values, const SceneArgumentRules& rules = this_backend());

// The first three values of a one-dimensional array.
std::array<float, 3> read_emitter_direction(const CArray<float>& direction);

struct SensorArguments {
    scene::SensorBlock block{};
    scene::SensorTail tail{};
};
// Builds the zero-filled sensor record: fov from degrees to radians (as the
// rules convert it), at most
// 16 camera-transform values (missing ones stay 0).
SensorArguments read_sensor_arguments(std::int32_t type, std::int32_t width, std::int32_t height, float ortho_w,
                                      float ortho_h, const CArray<float>& cam_xform, float fov_degrees,
                                      std::int32_t projection_type,
                                      const SceneArgumentRules& rules = this_backend());

// --- optical media ---------------------------------------------------------------

// set_optical_turbid_media: the five arrays copied whole, then validated
// against the scene's material count.
void set_optical_turbid_media(scene::SceneContent& content, const CArray<float>& leaf_area_density,
                              const CArray<std::int32_t>& leaf_angle_types, const CArray<std::int32_t>& orientations,
                              const CArray<float>& leaf_characteristic_lengths,
                              const CArray<std::int32_t>& material_medium_ids);

// The view of one medium record as a dict; IndexError "invalid vector
// subscript" for an id outside the table.
py::dict optical_turbid_medium_dict(const scene::OpticalTurbidMediaTable& media, std::int64_t medium_id);

}  // namespace vorn::binding
