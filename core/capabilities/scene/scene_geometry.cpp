/*
 * Checks triangle meshes and instance transforms and appends them to two tables. The add functions
 * validate their input before they append, so a thrown check leaves the tables as they were. A
 * mesh has to be added before its instances, because an instance refers to it by table position
 * and that position is checked against the current mesh count. Single placements go through one
 * row-major 3 x 4 path, and batches repeat the same checks for many rows. The two triangle totals
 * are recomputed from the tables on each call.
 */
#include "core/capabilities/scene/scene_geometry.h"

#include <stdexcept>
#include <string>

#include "core/capabilities/input_checks.h"

namespace vorn::scene {

// With 3 meshes, id 2 passes and id 3 throws; with an empty table no id passes.
void check_instance_mesh_id(std::int32_t mesh_id, std::uint64_t mesh_count) {
    if (mesh_id < 0 || static_cast<std::uint64_t>(mesh_id) >= mesh_count) {
        throw std::out_of_range("instance mesh id " + std::to_string(mesh_id) + " is outside [0, " +
                                std::to_string(mesh_count) + ")");
    }
}

// A null pointer is accepted only together with count 0. The product count * 12 is formed without
// an overflow test, so callers bound count first.
void check_instance_transforms(const float* xforms, std::uint64_t count) {
    if (count > 0 && xforms == nullptr) throw std::invalid_argument("instance transform must not be null");
    check_finite_buffer(xforms, count * 12, "instance transform");
}

// The cheap size checks come before the scans over all elements, and the first failure decides the
// message. Normals need not have unit length; only their number and finiteness are tested.
void validate_scene_mesh(const SceneMesh& mesh) {
    const std::size_t n = mesh.vertices.size();
    if (n == 0) throw std::invalid_argument("mesh must contain at least one vertex");
    if (mesh.triangles.empty()) throw std::invalid_argument("mesh must contain at least one triangle");
    if (!mesh.normals.empty() && mesh.normals.size() != n) {
        throw std::invalid_argument("mesh normals must be empty or have one entry per vertex");
    }
    if (!mesh.texcoords.empty() && mesh.texcoords.size() != n) {
        throw std::invalid_argument("mesh texcoords must be empty or have one entry per vertex");
    }
    auto check_triples = [](const std::vector<Vec3>& points, const char* name) {
        for (const Vec3& p : points) {
            const float c[3] = {p.x, p.y, p.z};
            check_finite_buffer(c, 3, name);
        }
    };
    check_triples(mesh.vertices, "mesh vertices");
    check_triples(mesh.normals, "mesh normals");
    for (const Float2& t : mesh.texcoords) {
        const float c[2] = {t.u, t.v};
        check_finite_buffer(c, 2, "mesh texcoords");
    }
    // With 4 vertices, indices 0 to 3 pass while -1 and 4 are refused. Repeated indices within one
    // triangle are not refused.
    auto inside = [n](std::int32_t index) { return index >= 0 && static_cast<std::size_t>(index) < n; };
    for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
        const TriangleIndices& tri = mesh.triangles[t];
        if (!inside(tri.v0) || !inside(tri.v1) || !inside(tri.v2)) {
            throw std::invalid_argument("mesh triangle " + std::to_string(t) +
                                        " references a vertex outside the vertex buffer");
        }
    }
}

std::size_t SceneGeometry::add_mesh(SceneMesh mesh) {
    validate_scene_mesh(mesh);
    // One spare vertex of storage: a ray tracer may then read the array in
    // place with vector loads that reach past the last vertex.
    if (mesh.vertices.capacity() == mesh.vertices.size()) mesh.vertices.reserve(mesh.vertices.size() + 1);
    // The move carries the vertex storage over with its spare capacity; a copy would not have to
    // keep it. The array address also stays the same when the mesh table itself reallocates.
    meshes.push_back(std::move(mesh));
    return meshes.size() - 1;
}

std::size_t SceneGeometry::add_instance(std::int32_t mesh_id, float x, float y, float z, float scale) {
    // Scale sits on the diagonal and the translation in column 3: scale 2 with x = 5 takes a point
    // at x = 1 to 2 * 1 + 5 = 7. Zero and negative scales pass; non-finite arguments are caught by
    // the transform check of add_instance_xform.
    const float xform[12] = {scale, 0.0f, 0.0f, x, 0.0f, scale, 0.0f, y, 0.0f, 0.0f, scale, z};
    return add_instance_xform(mesh_id, xform);
}

std::size_t SceneGeometry::add_instance_xform(std::int32_t mesh_id, const float* xform) {
    check_instance_mesh_id(mesh_id, meshes.size());
    if (xform == nullptr) throw std::invalid_argument("instance transform must not be null");
    check_instance_transforms(xform, 1);
    SceneInstance instance{mesh_id, {}};
    for (int k = 0; k < 12; ++k) instance.transform[k] = xform[k];
    instances.push_back(instance);
    return instances.size() - 1;
}

std::size_t SceneGeometry::add_instances_xform(std::int32_t mesh_id, const float* xforms, std::uint64_t count) {
    // Taken before anything is appended: with 4 instances present and count 3, the call returns 4
    // and fills rows 4, 5 and 6.
    const std::size_t first = instances.size();
    if (count == 0) return first;
    check_instance_mesh_id(mesh_id, meshes.size());
    if (xforms == nullptr) throw std::invalid_argument("instance transforms must not be null");
    // Subtracting keeps the test itself from wrapping, as first + count could. It must precede the
    // transform check, since it also bounds count * 12 there.
    if (count > instances.max_size() - first) throw std::length_error("instance table cannot grow further");
    check_instance_transforms(xforms, count);
    // Reserving first makes the appends below non-throwing: all or nothing.
    instances.reserve(first + static_cast<std::size_t>(count));
    for (std::uint64_t row = 0; row < count; ++row) {
        SceneInstance instance{mesh_id, {}};
        // Rows are packed without gaps, so row 2 starts at float 24.
        for (int k = 0; k < 12; ++k) instance.transform[k] = xforms[row * 12 + k];
        instances.push_back(instance);
    }
    return first;
}

std::uint64_t SceneGeometry::total_mesh_triangles() const {
    std::uint64_t total = 0;
    for (const SceneMesh& mesh : meshes) total += mesh.triangles.size();
    return total;
}

std::uint64_t SceneGeometry::instanced_triangles() const {
    std::uint64_t total = 0;
    for (const SceneInstance& instance : instances) {
        // The tables are public, so an instance may not have passed the id check; testing here
        // keeps the lookup inside the mesh table. For example, three instances of a 10-triangle
        // mesh give 30, while total_mesh_triangles counts that mesh as 10.
        if (instance.mesh >= 0 && static_cast<std::size_t>(instance.mesh) < meshes.size()) {
            total += meshes[static_cast<std::size_t>(instance.mesh)].triangles.size();
        }
    }
    return total;
}

}  // namespace vorn::scene
