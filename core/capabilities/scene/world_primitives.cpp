#include "core/capabilities/scene/world_primitives.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/physics/transform.h"

namespace vorn::scene {

std::vector<WorldPrimitive> build_world_primitive_table(const SceneGeometry& geometry,
                                                        const char* overflow_message) {
    std::uint64_t count = 0;
    for (const SceneInstance& instance : geometry.instances) {
        if (instance.mesh < 0 || static_cast<std::size_t>(instance.mesh) >= geometry.meshes.size()) {
            throw std::out_of_range("invalid vector subscript");
        }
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
        for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
            const TriangleIndices& tri = mesh.triangles[t];
            WorldPrimitive p{};
            p.a = physics::transform_point(instance.transform, mesh.vertices[static_cast<std::size_t>(tri.v0)]);
            p.b = physics::transform_point(instance.transform, mesh.vertices[static_cast<std::size_t>(tri.v1)]);
            p.c = physics::transform_point(instance.transform, mesh.vertices[static_cast<std::size_t>(tri.v2)]);
            const float e1x = p.b.x - p.a.x, e1y = p.b.y - p.a.y, e1z = p.b.z - p.a.z;
            const float e2x = p.c.x - p.a.x, e2y = p.c.y - p.a.y, e2z = p.c.z - p.a.z;
            const float cx = e1y * e2z - e1z * e2y;
            const float cy = e1z * e2x - e1x * e2z;
            const float cz = e1x * e2y - e1y * e2x;
            const float len = std::sqrt(cx * cx + cy * cy + cz * cz);
            p.normal = len > 1e-20f ? Vec3{cx / len, cy / len, cz / len} : Vec3{0.0f, 0.0f, 1.0f};
            p.area = 0.5f * len;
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
