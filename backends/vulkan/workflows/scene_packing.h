// The scene tables the optical shaders read, packed once for every optical
// run of _engine_vk: meshes and triangles in the order of their structures,
// instance records, and the shading-table words of surface_shading.glsl.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "backends/vulkan/scene_manager.h"
#include "core/capabilities/scene/scene_content.h"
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

// One instance: rows of the inverse transpose of its linear part (fourth
// element 0), then the mesh index and three zeros; throws
// std::invalid_argument for a singular linear part.
struct InstanceDeviceRecord {
    float rows[12];
    std::int32_t mesh[4];
};
static_assert(sizeof(InstanceDeviceRecord) == 64, "instance record is 64 bytes");
std::vector<InstanceDeviceRecord> pack_instance_records(const std::vector<scene::SceneInstance>& instances);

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

// What the shading-table words count beyond the scene content.
struct ShadingTableFacts {
    std::size_t texture_values = 0;
    std::size_t state_field_resources = 0;
    std::size_t state_field_values = 0;
    bool flat_path = false;
    std::int32_t primitives = 0;
};
std::vector<std::int32_t> pack_shading_tables(const scene::SceneContent& content, const PrimitiveProcessState& state,
                                              const ShadingTableFacts& facts);

}  // namespace vorn::vulkan
