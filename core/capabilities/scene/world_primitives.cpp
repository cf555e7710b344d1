/*
 * Flattens the instanced scene into one array of world-space triangles. A first pass checks every
 * mesh index and counts the triangles; a second places them, relying on those checks. A mesh used
 * by several instances is repeated once for each.
 */
#include "core/capabilities/scene/world_primitives.h"

#include <limits>
#include <stdexcept>

namespace vorn::scene {

std::vector<WorldPrimitive> build_world_primitive_table(const SceneGeometry& geometry, const char* overflow_message,
                                                        const InstanceTransformOf& transform_of) {
    std::uint64_t count = 0;
    for (const SceneInstance& instance : geometry.instances) {
        if (instance.mesh < 0 || static_cast<std::size_t>(instance.mesh) >= geometry.meshes.size()) {
            throw std::out_of_range("invalid vector subscript");
        }
        // Summed in 64 bits so that the limit test below sees the true total: two instances of a
        // 1000-triangle mesh count 2000.
        count += geometry.meshes[static_cast<std::size_t>(instance.mesh)].triangles.size();
    }
    if (count > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::overflow_error(overflow_message);
    }
    std::vector<WorldPrimitive> table;
    table.reserve(static_cast<std::size_t>(count));
    for (std::size_t k = 0; k < geometry.instances.size(); ++k) {
        const SceneInstance& instance = geometry.instances[k];
        const SceneMesh& mesh = geometry.meshes[static_cast<std::size_t>(instance.mesh)];
        const bool has_uv = !mesh.texcoords.empty();
        // An empty `transform_of` tests false, and the instance's own transform is used.
        const float* transform = transform_of ? transform_of(k) : instance.transform;
        for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
            const TriangleIndices& tri = mesh.triangles[t];
            WorldPrimitive p = place_triangle(transform, mesh.vertices[static_cast<std::size_t>(tri.v0)],
                                              mesh.vertices[static_cast<std::size_t>(tri.v1)],
                                              mesh.vertices[static_cast<std::size_t>(tri.v2)]);
            // Texture coordinates share the vertex indices, so a mesh that has them needs one for
            // each vertex used. Otherwise the zeros from place_triangle stay.
            if (has_uv) {
                p.uv_a = mesh.texcoords[static_cast<std::size_t>(tri.v0)];
                p.uv_b = mesh.texcoords[static_cast<std::size_t>(tri.v1)];
                p.uv_c = mesh.texcoords[static_cast<std::size_t>(tri.v2)];
            }
            p.material_id = mesh.material;
            p.instance_index = static_cast<std::int32_t>(k);
            p.triangle_index = static_cast<std::int32_t>(t);
            p.has_texcoords = has_uv ? 1 : 0;
            table.push_back(p);
        }
    }
    return table;
}

}  // namespace vorn::scene
