// Every scene triangle in world space, one record per global primitive
// (instances in order, each instance's triangles in mesh order). Backends
// derive their per-primitive buffers and the Python primitive getters from it.
#pragma once

#include <math.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/capabilities/scene/scene_geometry.h"
#include "core/physics/hd.h"
#include "core/physics/transform.h"

namespace vorn::scene {

struct WorldPrimitive {
    Vec3 a, b, c;                 // world vertices
    Vec3 normal;                  // unit geometric normal, (0, 0, 1) for a degenerate triangle
    Float2 uv_a, uv_b, uv_c;        // zero when the mesh has no texture coordinates
    float area;
    std::int32_t material_id;       // the mesh's material index
    std::int32_t instance_index;
    std::int32_t triangle_index;    // within the mesh
    std::int32_t has_texcoords;     // 0 or 1
};
static_assert(sizeof(WorldPrimitive) == 92, "WorldPrimitive holds 23 32-bit words");
static_assert(offsetof(WorldPrimitive, normal) == 36 && offsetof(WorldPrimitive, area) == 72);

// The world vertices, unit winding normal and area of the triangle (a, b,
// c) placed by the row-major 3 x 4 `transform`; the caller fills the rest.
// Written once for the host table and for device programs that make an
// element from the scene's instance tables.
VORN_HD inline WorldPrimitive place_triangle(const float* transform, Vec3 a, Vec3 b, Vec3 c) {
    WorldPrimitive p{};
    p.a = physics::transform_point(transform, a);
    p.b = physics::transform_point(transform, b);
    p.c = physics::transform_point(transform, c);
    const float e1x = p.b.x - p.a.x, e1y = p.b.y - p.a.y, e1z = p.b.z - p.a.z;
    const float e2x = p.c.x - p.a.x, e2y = p.c.y - p.a.y, e2z = p.c.z - p.a.z;
    const float cx = e1y * e2z - e1z * e2y;
    const float cy = e1z * e2x - e1x * e2z;
    const float cz = e1x * e2y - e1y * e2x;
    const float len = sqrtf(cx * cx + cy * cy + cz * cz);
    p.normal = len > 1e-20f ? Vec3{cx / len, cy / len, cz / len} : Vec3{0.0f, 0.0f, 1.0f};
    p.area = 0.5f * len;
    return p;
}

// The row-major 3 x 4 transform that places instance k.
using InstanceTransformOf = std::function<const float*(std::size_t instance)>;

// The table of the current instances, each placed by its own transform or,
// when `transform_of` is given, by the one it returns (a scene whose runs
// read the transforms of its last commit). An instance of an unknown mesh
// throws std::out_of_range "invalid vector subscript"; more primitives than a
// signed 32-bit index can name throws std::overflow_error(`overflow_message`).
std::vector<WorldPrimitive> build_world_primitive_table(const SceneGeometry& geometry, const char* overflow_message,
                                                        const InstanceTransformOf& transform_of = {});

}  // namespace vorn::scene
