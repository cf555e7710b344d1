// Host tables of scene geometry: triangle meshes (prototypes) and the
// instances that place them in the world. Every scene manager owns one
// `SceneGeometry` and fills it through these operations; what it builds from
// the tables (acceleration structures, device copies) is its own business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/physics/vec3.h"

namespace vorn::scene {

struct Float2 {
    float u, v;
};
using physics::Vec3;
// Three vertex indices, read as signed so that negative indices are refused.
struct TriangleIndices {
    std::int32_t v0, v1, v2;
};
static_assert(sizeof(Float2) == 8 && sizeof(Vec3) == 12 && sizeof(TriangleIndices) == 12);

// One mesh; the mesh index is its position in the table.
struct SceneMesh {
    std::vector<Vec3> vertices;         // at least one; once added, storage for one more and never changed
    std::vector<Vec3> normals;          // empty or one per vertex
    std::vector<Float2> texcoords;        // empty or one per vertex
    std::vector<TriangleIndices> triangles;  // at least one, indices in [0, vertex count)
    std::int32_t material = 0;            // material index; not checked when the mesh is added
};

// One instance: mesh index and a row-major 3 x 4 affine transform, row r =
// (m_r0, m_r1, m_r2, t_r). Stored exactly as given.
struct SceneInstance {
    std::int32_t mesh;
    float transform[12];
};
static_assert(sizeof(SceneInstance) == 52, "SceneInstance is 52 bytes: mesh index and 12 floats");
static_assert(offsetof(SceneInstance, transform) == 4);

// Fails with std::out_of_range "instance mesh id <i> is outside [0, <n>)"
// unless 0 <= mesh_id < mesh_count.
void check_instance_mesh_id(std::int32_t mesh_id, std::uint64_t mesh_count);

// `count` row-major 3 x 4 instance transforms must hold only finite values:
// std::invalid_argument "instance transform contains a non-finite value".
void check_instance_transforms(const float* xforms, std::uint64_t count);

// The checks of add_mesh, in order, without appending (std::invalid_argument);
// vertices, normals and texcoords must be finite.
void validate_scene_mesh(const SceneMesh& mesh);

struct SceneGeometry {
    std::vector<SceneMesh> meshes;
    std::vector<SceneInstance> instances;

    // Validates and appends; returns the new mesh index. A failure leaves the table unchanged.
    std::size_t add_mesh(SceneMesh mesh);
    // Uniform scale about the mesh origin, then the translation (x, y, z).
    std::size_t add_instance(std::int32_t mesh_id, float x, float y, float z, float scale);
    // `xform`: 12 floats, row-major 3 x 4; null fails.
    std::size_t add_instance_xform(std::int32_t mesh_id, const float* xform);
    // `xforms`: count rows of 12 floats. Returns the index of the first new
    // instance; count 0 returns the instance count without any check.
    std::size_t add_instances_xform(std::int32_t mesh_id, const float* xforms, std::uint64_t count);

    // Sum of the triangle counts of all meshes, each mesh once.
    std::uint64_t total_mesh_triangles() const;
    // Sum over instances of their mesh's triangle count (instances of an
    // unknown mesh count 0): the number of global primitives.
    std::uint64_t instanced_triangles() const;
};

}  // namespace vorn::scene
