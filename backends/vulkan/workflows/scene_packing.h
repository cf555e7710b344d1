// The scene tables the optical shaders read, packed once for every optical
// run of _engine_vk: meshes and triangles in the order of their structures,
// instance records, and the shading-table words of surface_shading.glsl.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "backends/vulkan/scene_manager.h"
#include "backends/vulkan/scene_tables.h"
#include "core/capabilities/photon_runs.h"
#include "core/capabilities/scene/scene_content.h"
#include "core/physics/turbid_medium.h"
#include "core/processes/primitive_process_state.h"

namespace vorn::vulkan {

struct MeshTables {
    std::vector<float> positions;  // x, y, z, 1 per vertex, meshes concatenated
    std::vector<float> normals;    // x, y, z, 0 per vertex
    std::vector<float> texcoords;  // u, v, 1, 0 per vertex of a mesh that has them, else zeros
    // a, b, c and the mesh's own triangle number, in the order the mesh's
    // structure holds its triangles (the shaders index them by its primitive)
    std::vector<std::uint32_t> triangles;
    // first vertex, first normal, first triangle, material of every mesh
    std::vector<std::int32_t> mesh_records;
};
MeshTables pack_mesh_tables(const scene::SceneGeometry& geometry, const std::vector<MeshDeviceObjects>& objects);
// Normals of every vertex, so that a shader reading a hit's normals never
// reads another mesh's: a mesh without normals gets (0, 0, 0, 1) for each of
// its vertices, the fourth word telling scene_hit.glsl to shade it with its
// geometric normal, as the CPU module does.
void pad_missing_normals(const scene::SceneGeometry& geometry, MeshTables& tables);

// The world primitive each primitive of the scene's structures stands for,
// indexed like it: instance i's structure primitive k at offsets[i] + k
// (`offsets` as get_instance_primitive_offsets gives them, the total last).
// The structures keep each mesh's triangles in an order of their own.
// Throws when the structures do not hold `expected` primitives (the world
// table's count), naming the run `what`.
std::vector<std::int32_t> structure_world_primitives(const scene::SceneGeometry& geometry,
                                                     const std::vector<MeshDeviceObjects>& objects,
                                                     const std::vector<std::int32_t>& offsets, std::size_t expected,
                                                     const char* what);

// One instance: rows of the inverse transpose of its linear part (fourth
// element 0), then the mesh index and three zeros; throws
// std::invalid_argument for a singular linear part.
struct InstanceDeviceRecord {
    float rows[12];
    std::int32_t mesh[4];
};
static_assert(sizeof(InstanceDeviceRecord) == 64, "instance record is 64 bytes");
std::vector<InstanceDeviceRecord> pack_instance_records(const std::vector<scene::SceneInstance>& instances);

// The horizontal extent the photon and BRF runs cover, per axis: the
// repetition cell's size where it is set, else the orthographic sensor's.
PhotonGridExtent optical_scene_extent(const scene::SceneContent& content);

// One material as the optical shaders read it. Word 2 counts the band-length
// spectra at the spectral offset: the compiled material's surface model (1, 3,
// 4 or 5 by built-in Surface; 1 in thermal mode; 0 for an unknown Surface).
struct MaterialDeviceRecord {
    std::int32_t kind;
    std::int32_t spectral_offset;
    std::int32_t spectrum_count;
    std::int32_t closure_index;
    float scalar_params[8];
    std::uint32_t surface_id;
    // 0, except word 13 of the general LiDAR shader's records: whether the
    // scene's closures come straight from the spectral table.
    std::uint32_t zero[3];
};
static_assert(sizeof(MaterialDeviceRecord) == 64, "material record is 64 bytes");
// The records of compiled materials (after the material tables are prepared).
std::vector<MaterialDeviceRecord> pack_material_records(const std::vector<scene::SceneMaterial>& materials);

// The media records and the material-to-medium map as the optical shaders
// bind them; without media one record that names no spectrum (spectral
// offset -1), without a map one -1 entry.
struct MediaTables {
    std::vector<physics::OpticalTurbidMedium> media;
    std::vector<std::int32_t> material_medium;
};
MediaTables pack_media_tables(const scene::SceneContent& content);

// Material kind of a homogeneous medium's boundary surface.
inline constexpr std::int32_t kMaterialMediumBoundary = scene::kMaterialMediumBoundary;

// Whether material `material` is the boundary of a homogeneous optical
// medium (kind 11 whose material -> medium entry names one).
bool homogeneous_medium_boundary(const scene::SceneContent& content, std::int32_t material);

// Words of the shading-table buffer, as surface_shading.glsl reads them;
// words 0-5 are the process StateField slots.
enum ShadingTableWord : std::size_t {
    kWordPropertyFields = 6,
    kWordSurfaceClosures = 7,
    kWordThermalClosures = 8,
    kWordTextures = 9,
    kWordTextureValues = 10,
    kWordTextureWavelengths = 11,
    kWordStateFieldResources = 12,
    kWordStateFieldValues = 13,
    kWordHasStateFields = 14,
    kWordFlatPath = 15,
    kWordSifBands = 16,
    kWordSifPrimitives = 17,
    kWordSifSourceId = 18,
    kWordSifAuthoritative = 19,
    kWordSifValues = 20,
    kWordMaterials = 21,
    kWordFootprints = 22,
    kWordInstances = 23,           // scene instances (the per-instance leaf tables' stride)
    kWordInstanceSifValues = 24,   // values of the instance fluorescence spectra
    kShadingTableWords = 25,
};

// The tables a surface closure is resolved from besides the spectral table:
// the Property fields and closures, and the textures (reserved0 = 1 marks
// one with a validity mask, whose masked texels are NaN in the values).
struct SurfaceFieldTables {
    std::vector<PropertyFieldRecord> property_fields;
    std::vector<SurfaceClosureRecord> surface_closures;
    std::vector<TextureDeviceRecord> textures;
    std::vector<float> texture_values;
};
SurfaceFieldTables pack_surface_field_tables(const scene::SceneContent& content);

// The surface shading's tables, as every optical run binds them: the
// spectral table (the spectral parameters, then one wavelength per band),
// the Property fields and closures, the textures (reserved0 = 1 marks one
// with a validity mask, whose masked texels are NaN in the values), the
// StateField resources, and the shading-table words that count them. The
// StateField values are the registry's host values.
struct SurfaceShadingTables {
    std::vector<float> spectral;
    std::vector<PropertyFieldRecord> property_fields;
    std::vector<SurfaceClosureRecord> surface_closures;
    std::vector<ThermalClosureRecord> thermal_closures;
    std::vector<TextureDeviceRecord> textures;
    std::vector<float> texture_values;
    std::vector<StateFieldResourceRecord> state_field_resources;
    std::vector<std::int32_t> words;
};
SurfaceShadingTables pack_surface_shading_tables(const scene::SceneContent& content, const PrimitiveProcessState& state,
                                                 std::int32_t bands, std::int32_t primitives);

}  // namespace vorn::vulkan
