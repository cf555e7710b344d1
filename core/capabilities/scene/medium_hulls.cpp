#include "core/capabilities/scene/medium_hulls.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/capabilities/scene/periodic_copies.h"
#include "core/capabilities/scene/scene_content.h"
#include "core/physics/periodic_cell.h"
#include "core/physics/transform.h"

namespace vorn::scene {

namespace {

std::uint64_t position_key(const Vec3& p) {
    std::uint32_t bits[3];
    std::memcpy(&bits[0], &p.x, 4);
    std::memcpy(&bits[1], &p.y, 4);
    std::memcpy(&bits[2], &p.z, 4);
    // -0 and +0 are one position.
    for (std::uint32_t& b : bits)
        if (b == 0x80000000u) b = 0;
    std::uint64_t h = 1469598103934665603ull;
    for (std::uint32_t b : bits) h = (h ^ b) * 1099511628211ull;
    return h;
}

struct PositionHash {
    std::size_t operator()(const Vec3& p) const { return static_cast<std::size_t>(position_key(p)); }
};
struct PositionEqual {
    bool operator()(const Vec3& a, const Vec3& b) const { return a.x == b.x && a.y == b.y && a.z == b.z; }
};

// Sign of the determinant of an instance's linear part: whether it mirrors.
int transform_handedness(const float* m) {
    const double det = static_cast<double>(m[0]) * (static_cast<double>(m[5]) * m[10] - static_cast<double>(m[6]) * m[9]) -
                       static_cast<double>(m[1]) * (static_cast<double>(m[4]) * m[10] - static_cast<double>(m[6]) * m[8]) +
                       static_cast<double>(m[2]) * (static_cast<double>(m[4]) * m[9] - static_cast<double>(m[5]) * m[8]);
    return det > 0.0 ? 1 : (det < 0.0 ? -1 : 0);
}

const char* facing(std::int32_t winding) { return winding > 0 ? "outwards" : "inwards"; }

// A length in metres as a message gives it.
std::string metres(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.7g", v);
    return text;
}

// How much narrower than the tile a hull that crosses a wall must be: the
// faces of its repetitions otherwise lie closer than the walks can tell
// apart (they step past the boundaries they cross).
constexpr double kHullTileGap = 1e-3;

// The part [a, b] of a hull, cut at the walls of the tile's repetitions,
// and what moves it by whole tiles into the tile, as the refusals name it.
std::string part_move(double a, double b, double size) {
    const double shift = -size * std::floor((a + b) / (2.0 * size));
    if (shift == 0.0) return "";
    return "the part on [" + metres(a) + ", " + metres(b) + "] m by " + metres(shift) + " m";
}

// The refusal of a medium hull that spans [lo, hi] along `axis` of a tile
// of `size`, or an empty string when the repetitive scene models it. The fix
// it names holds for a hull of any shape: cut at a wall, its parts moved by
// whole tiles into the tile are the endless canopy's content of the tile.
// Moving the whole hull onto the tile gives the same canopy only where its
// cross-section does not change along the axis (a box), which it says.
std::string axis_refusal(double lo, double hi, double size, const char* axis) {
    const double crossing = physics::kPeriodicWallNearest;
    const bool crosses = lo < -crossing || hi > size + crossing;
    const double width = hi - lo;
    if (!crosses || width <= size - kHullTileGap) return "";
    const std::string span = "spans [" + metres(lo) + ", " + metres(hi) + "] m along " + axis;
    const std::string tile = "[0, " + metres(size) + "] m";
    if (width > size + crossing) {
        return span + ", wider than the " + metres(size) + " m tile: its repetitions would overlap, which a "
               "repetitive scene does not model; make it fit within " + tile + " or narrower than the tile by "
               "more than " + metres(kHullTileGap * 1e3) + " mm, or lay the overlapping parts out as separate "
               "hulls within the tile";
    }
    const std::string as_wide = span + ", as wide as the " + metres(size) + " m tile (or within " +
                                metres(kHullTileGap * 1e3) + " mm of it)";
    // The first wall of a repetition inside the hull, if any (+ 0.0: the
    // wall x = 0 is not named -0).
    double wall = size * std::ceil(lo / size) + 0.0;
    if (wall <= lo + crossing) wall += size;
    if (wall >= hi - crossing) {
        // It lies on a repetition of the tile itself: a whole-tile move.
        const double shift = -size * std::round(lo / size);
        return as_wide + " but outside the tile: move it by " + metres(shift) + " m onto " + tile +
               ", which is the same canopy";
    }
    const std::string at = axis + std::string(" = ") + metres(wall);
    std::string moves = part_move(lo, wall, size);
    const std::string other = part_move(wall, hi, size);
    moves += (moves.empty() || other.empty() ? "" : " and ") + other;
    return as_wide + " but across the wall " + at + ", where the faces of its repetitions meet: cut it at " + at +
           " and move " + moves + ", which gives the same canopy for a hull of any shape (a box, or any hull "
           "whose cross-section does not change along " + axis + ", may instead be moved by " + metres(-lo) +
           " m onto " + tile + ")";
}

}  // namespace

std::string medium_hull_tile_refusal(const RepetitionSettings& tile, const double lo[2], const double hi[2]) {
    const double size[2] = {tile.scene_x_size, tile.scene_y_size};
    for (int axis = 0; axis < 2; ++axis) {
        std::string why = axis_refusal(lo[axis], hi[axis], size[axis], axis == 0 ? "x" : "y");
        if (!why.empty()) return why;
    }
    return "";
}

std::int32_t closed_mesh_winding(const SceneMesh& mesh) {
    // Vertices at one position are one vertex: a box with split normals has
    // 24 vertices but closes over 8 corners.
    std::unordered_map<Vec3, std::uint32_t, PositionHash, PositionEqual> joined;
    std::vector<std::uint32_t> corner(mesh.vertices.size());
    for (std::size_t v = 0; v < mesh.vertices.size(); ++v)
        corner[v] = joined.emplace(mesh.vertices[v], static_cast<std::uint32_t>(joined.size())).first->second;
    // A closed, consistently wound surface uses every directed edge once and
    // its reverse once.
    std::unordered_set<std::uint64_t> edges;
    edges.reserve(3 * mesh.triangles.size());
    double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (const TriangleIndices& t : mesh.triangles) {
        const std::int32_t ids[3] = {t.v0, t.v1, t.v2};
        for (int k = 0; k < 3; ++k) {
            const std::uint64_t a = corner[static_cast<std::size_t>(ids[k])];
            const std::uint64_t b = corner[static_cast<std::size_t>(ids[(k + 1) % 3])];
            if (a == b || !edges.insert((a << 32) | b).second) return 0;
        }
        for (std::int32_t id : ids) {
            const Vec3& p = mesh.vertices[static_cast<std::size_t>(id)];
            const double c[3] = {p.x, p.y, p.z};
            for (int axis = 0; axis < 3; ++axis) lo[axis] = std::min(lo[axis], c[axis]), hi[axis] = std::max(hi[axis], c[axis]);
        }
    }
    if (edges.empty()) return 0;
    for (std::uint64_t e : edges)
        if (edges.count((e << 32) | (e >> 32)) == 0) return 0;
    // Six times the enclosed volume, about the box's centre for precision.
    const double c[3] = {0.5 * (lo[0] + hi[0]), 0.5 * (lo[1] + hi[1]), 0.5 * (lo[2] + hi[2])};
    double volume = 0.0;
    for (const TriangleIndices& t : mesh.triangles) {
        double p[3][3];
        const std::int32_t ids[3] = {t.v0, t.v1, t.v2};
        for (int k = 0; k < 3; ++k) {
            const Vec3& v = mesh.vertices[static_cast<std::size_t>(ids[k])];
            p[k][0] = v.x - c[0], p[k][1] = v.y - c[1], p[k][2] = v.z - c[2];
        }
        volume += p[0][0] * (p[1][1] * p[2][2] - p[1][2] * p[2][1]) - p[0][1] * (p[1][0] * p[2][2] - p[1][2] * p[2][0]) +
                  p[0][2] * (p[1][0] * p[2][1] - p[1][1] * p[2][0]);
    }
    const double extent = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
    if (!(std::fabs(volume) > 1e-9 * extent * extent * extent)) return 0;
    return volume > 0.0 ? 1 : -1;
}

void check_medium_hull_orientations(const SceneContent& content) {
    const OpticalTurbidMediaTable& media = content.media;
    if (media.media.empty()) return;
    const std::vector<SceneMesh>& meshes = content.geometry.meshes;
    // Each boundary mesh's winding once; 2 marks a mesh not yet looked at.
    std::vector<std::int32_t> winding(meshes.size(), 2);
    const auto check = [&](std::size_t instance, std::size_t mesh, int handedness) {
        if (mesh >= meshes.size()) return;
        const std::int32_t medium = media.medium_of_material(meshes[mesh].material);
        if (medium < 0 || handedness == 0) return;
        if (winding[mesh] == 2) winding[mesh] = closed_mesh_winding(meshes[mesh]);
        const std::int32_t world = winding[mesh] * handedness;
        const std::int32_t orientation = media.media[static_cast<std::size_t>(medium)].orientation;
        if (world == 0 || world == orientation) return;
        throw std::invalid_argument("optical turbid medium " + std::to_string(medium) + " has orientation " +
                                    std::to_string(orientation) + ", but its closed hull (instance " +
                                    std::to_string(instance) + ", mesh " + std::to_string(mesh) +
                                    ") winds its triangles " + facing(world) + ": the medium needs orientation " +
                                    std::to_string(world) + " (or the hull the opposite winding)");
    };
    const std::vector<SceneInstance>& instances = content.geometry.instances;
    if (instances.empty()) {
        for (std::size_t m = 0; m < meshes.size(); ++m) check(m, m, 1);
        return;
    }
    for (std::size_t k = 0; k < instances.size(); ++k) {
        if (instances[k].mesh < 0) continue;
        check(k, static_cast<std::size_t>(instances[k].mesh), transform_handedness(instances[k].transform));
    }
}

void check_medium_hull_tiles(const SceneContent& content) {
    const RepetitionSettings& tile = content.repetition;
    const OpticalTurbidMediaTable& media = content.media;
    if (media.media.empty() || !scene_repeats(tile)) return;
    const std::vector<SceneMesh>& meshes = content.geometry.meshes;
    const std::vector<SceneInstance>& instances = content.geometry.instances;
    const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    const std::size_t count = instances.empty() ? meshes.size() : instances.size();
    for (std::size_t k = 0; k < count; ++k) {
        const std::int32_t mesh = instances.empty() ? static_cast<std::int32_t>(k) : instances[k].mesh;
        if (mesh < 0 || static_cast<std::size_t>(mesh) >= meshes.size()) continue;
        const SceneMesh& hull = meshes[static_cast<std::size_t>(mesh)];
        const std::int32_t medium = media.medium_of_material(hull.material);
        if (medium < 0 || hull.vertices.empty()) continue;
        const float* m = instances.empty() ? identity : instances[k].transform;
        double lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
        for (const Vec3& v : hull.vertices) {
            const Vec3 p = physics::transform_point(m, v);
            lo[0] = std::min(lo[0], static_cast<double>(p.x)), hi[0] = std::max(hi[0], static_cast<double>(p.x));
            lo[1] = std::min(lo[1], static_cast<double>(p.y)), hi[1] = std::max(hi[1], static_cast<double>(p.y));
        }
        const std::string why = medium_hull_tile_refusal(tile, lo, hi);
        if (why.empty()) continue;
        throw std::invalid_argument("optical turbid medium " + std::to_string(medium) + ": its hull (instance " +
                                    std::to_string(k) + ", mesh " + std::to_string(mesh) + ") " + why);
    }
}

void check_medium_hulls(const SceneContent& content) {
    check_medium_hull_orientations(content);
    check_medium_hull_tiles(content);
}

void require_runnable_content(const SceneContent& content) {
    content.build_refusal.require_none();
    check_medium_hulls(content);
}

}  // namespace vorn::scene
