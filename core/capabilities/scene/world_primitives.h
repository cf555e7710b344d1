// Every scene triangle in world space, one record per global primitive
// (instances in order, each instance's triangles in mesh order). Backends
// derive their per-primitive buffers and the Python primitive getters from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/capabilities/scene/scene_geometry.h"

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

// The table of the current instances. An instance of an unknown mesh throws
// std::out_of_range "invalid vector subscript"; more primitives than a signed
// 32-bit index can name throws std::overflow_error(`overflow_message`).
std::vector<WorldPrimitive> build_world_primitive_table(const SceneGeometry& geometry,
                                                        const char* overflow_message);

}  // namespace vorn::scene
