/*
 * Finds where points lie inside closed vegetation meshes and checks that those meshes suit a
 * repeating scene. Both public functions first gather the hulls in world space with
 * vegetation_hulls, then work on the copies. The point search rejects by bounds, then counts ray
 * crossings, and in a repeating scene also tries the neighbouring tiles.
 */
#include "core/capabilities/microwave_hulls.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include "core/capabilities/scene/medium_hulls.h"
#include "core/capabilities/scene/periodic_copies.h"
#include "core/physics/periodic_cell.h"
#include "core/physics/transform.h"

namespace vorn {
namespace {

using Point = std::array<double, 3>;

// One vegetation hull: an instance of a mesh whose material is a vegetation
// medium's, its triangles in world space and their bounds.
struct Hull {
    // Index into the scene's instances, or the mesh index when the scene lists none.
    std::size_t instance;
    std::int32_t material;
    std::vector<std::array<Point, 3>> triangles;
    // Starts inverted so that the first vertex sets both bounds; a hull without vertices stays
    // inverted and contains no point.
    Point lo{INFINITY, INFINITY, INFINITY}, hi{-INFINITY, -INFINITY, -INFINITY};
};

std::vector<Hull> vegetation_hulls(const scene::SceneContent& content, const std::vector<bool>& vegetation) {
    const std::vector<scene::SceneMesh>& meshes = content.geometry.meshes;
    const std::vector<scene::SceneInstance>& instances = content.geometry.instances;
    // A scene without instances is one identity instance per mesh, as the builds make it.
    const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    const std::size_t count = instances.empty() ? meshes.size() : instances.size();
    std::vector<Hull> hulls;
    for (std::size_t k = 0; k < count; ++k) {
        const std::int32_t mesh = instances.empty() ? static_cast<std::int32_t>(k) : instances[k].mesh;
        // Instances that name no existing mesh are passed over, as are materials outside the
        // vegetation list just below.
        if (mesh < 0 || static_cast<std::size_t>(mesh) >= meshes.size()) continue;
        const scene::SceneMesh& m = meshes[static_cast<std::size_t>(mesh)];
        if (m.material < 0 || static_cast<std::size_t>(m.material) >= vegetation.size() ||
            !vegetation[static_cast<std::size_t>(m.material)]) {
            continue;
        }
        const float* xf = instances.empty() ? identity : instances[k].transform;
        Hull h;
        h.instance = k;
        h.material = m.material;
        std::vector<Point> world(m.vertices.size());
        for (std::size_t v = 0; v < m.vertices.size(); ++v) {
            const physics::Vec3 p = physics::transform_point(xf, m.vertices[v]);
            world[v] = {p.x, p.y, p.z};
            // Bounds cover every vertex of the mesh, including those no triangle uses.
            for (int a = 0; a < 3; ++a) {
                h.lo[a] = std::min(h.lo[a], world[v][a]);
                h.hi[a] = std::max(h.hi[a], world[v][a]);
            }
        }
        for (const scene::TriangleIndices& t : m.triangles) {
            h.triangles.push_back({world[static_cast<std::size_t>(t.v0)], world[static_cast<std::size_t>(t.v1)],
                                   world[static_cast<std::size_t>(t.v2)]});
        }
        hulls.push_back(std::move(h));
    }
    return hulls;
}

// Whether the ray from p along d crosses triangle t ahead of p
// (Moller-Trumbore in double precision).
bool crosses_ahead(const Point& p, const Point& d, const std::array<Point, 3>& t) {
    Point e1, e2, s;
    for (int a = 0; a < 3; ++a) {
        e1[a] = t[1][a] - t[0][a];
        e2[a] = t[2][a] - t[0][a];
        s[a] = p[a] - t[0][a];
    }
    const Point h{d[1] * e2[2] - d[2] * e2[1], d[2] * e2[0] - d[0] * e2[2], d[0] * e2[1] - d[1] * e2[0]};
    const double det = e1[0] * h[0] + e1[1] * h[1] + e1[2] * h[2];
    // The ray is parallel to the triangle or the triangle has no area, and the divisions below
    // would be meaningless.
    if (std::fabs(det) < 1e-300) return false;
    // u and v are the hit's weights on the second and third corners; the hit lies in the triangle
    // when both are non-negative and their sum is at most 1.
    const double u = (s[0] * h[0] + s[1] * h[1] + s[2] * h[2]) / det;
    if (u < 0.0 || u > 1.0) return false;
    const Point q{s[1] * e1[2] - s[2] * e1[1], s[2] * e1[0] - s[0] * e1[2], s[0] * e1[1] - s[1] * e1[0]};
    const double v = (d[0] * q[0] + d[1] * q[1] + d[2] * q[2]) / det;
    if (v < 0.0 || u + v > 1.0) return false;
    // The ray parameter of the hit. Crossings behind the point, or exactly at it, do not count.
    return (e2[0] * q[0] + e2[1] * q[1] + e2[2] * q[2]) / det > 0.0;
}

// Inside a closed hull: a ray from the point crosses it an odd number of
// times (along a direction that no axis-aligned face holds).
bool inside(const Hull& h, const Point& p) {
    for (int a = 0; a < 3; ++a) {
        // Cheap rejection before every triangle is tested.
        if (p[a] < h.lo[a] || p[a] > h.hi[a]) return false;
    }
    const double n = std::sqrt(0.31 * 0.31 + 0.47 * 0.47 + 0.83 * 0.83);
    const Point d{0.31 / n, 0.47 / n, 0.83 / n};
    std::size_t crossings = 0;
    for (const auto& t : h.triangles) crossings += crosses_ahead(p, d, t) ? 1 : 0;
    // From the middle of a box the ray leaves once, which is odd. A point in the notch of an
    // L-shaped hull passes the bounds test but crosses 0 or 2 times.
    return crossings % 2 == 1;
}

std::string hull_name(const Hull& h) {
    return "optical material " + std::to_string(h.material) + ", instance " + std::to_string(h.instance);
}

}  // namespace

// Does nothing unless the scene repeats; otherwise the first hull with a non-empty refusal text
// stops the check with an exception.
void check_microwave_hull_tiles(const scene::SceneContent& content, const std::vector<bool>& vegetation) {
    const scene::RepetitionSettings& tile = content.repetition;
    if (!scene::scene_repeats(tile)) return;
    for (const Hull& h : vegetation_hulls(content, vegetation)) {
        const std::string why = scene::medium_hull_tile_refusal(tile, h.lo.data(), h.hi.data());
        if (!why.empty()) throw std::invalid_argument("the vegetation hull of " + hull_name(h) + " " + why);
    }
}

// Returns the lowest index of a point inside any hull, or -1. `hull` is written only on a hit.
// `stride` counts floats between points, and `skip`, when given, needs an entry for each point.
std::int64_t first_point_in_microwave_hull(const scene::SceneContent& content, const std::vector<bool>& vegetation,
                                           const float* points, std::size_t count, std::size_t stride,
                                           const std::vector<bool>* skip, std::string& hull) {
    const std::vector<Hull> hulls = vegetation_hulls(content, vegetation);
    if (hulls.empty()) return -1;
    const scene::RepetitionSettings& tile = content.repetition;
    const bool repeats = scene::scene_repeats(tile);
    const double sx = tile.scene_x_size, sy = tile.scene_y_size;
    for (std::size_t k = 0; k < count; ++k) {
        if (skip != nullptr && (*skip)[k]) continue;
        const float* q = points + k * stride;
        Point p{q[0], q[1], q[2]};
        // In a repetitive scene the point's place in the tile, and its
        // neighbours' (a hull may cross a wall).
        int reach = 0;
        if (repeats) {
            // Subtracting whole tiles brings the coordinate into the base tile: with a size of 10,
            // -3 becomes 7 and 23 becomes 3.
            p[0] -= std::floor(p[0] / sx) * sx;
            p[1] -= std::floor(p[1] / sy) * sy;
            reach = 1;
        }
        for (const Hull& h : hulls) {
            for (int j = -reach; j <= reach; ++j) {
                for (int i = -reach; i <= reach; ++i) {
                    // Shifting the point by a tile stands in for shifting the hull. With a size of
                    // 10 and a hull from x = 8 to 12, a point at 1 is found when tried at 11.
                    if (!inside(h, {p[0] + i * sx, p[1] + j * sy, p[2]})) continue;
                    hull = hull_name(h);
                    return static_cast<std::int64_t>(k);
                }
            }
        }
    }
    return -1;
}

}  // namespace vorn
