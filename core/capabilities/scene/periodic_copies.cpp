#include "core/capabilities/scene/periodic_copies.h"

#include <algorithm>
#include <array>

#include "core/capabilities/scene/scene_content.h"
#include "core/physics/periodic_cell.h"
#include "core/physics/transform.h"

namespace vorn::scene {

namespace {

// x and y bounds of a point set: min x, min y, max x, max y.
using Bounds2 = std::array<float, 4>;

Bounds2 empty_bounds() { return {1e30f, 1e30f, -1e30f, -1e30f}; }

void extend(Bounds2& b, physics::Vec3 p) {
    b[0] = std::min(b[0], p.x);
    b[1] = std::min(b[1], p.y);
    b[2] = std::max(b[2], p.x);
    b[3] = std::max(b[3], p.y);
}

// A wall is crossed only by more than the walls' nearest distance: geometry
// that touches a wall (a ground filling the tile) or overhangs it by a
// rounding error needs no copy.
constexpr float kCrossing = physics::kPeriodicWallNearest;

bool inside_tile(const Bounds2& b, float sx, float sy) {
    return b[0] >= -kCrossing && b[1] >= -kCrossing && b[2] <= sx + kCrossing && b[3] <= sy + kCrossing;
}

// Whether [lo, hi] moved by `tiles` tiles of `size` overlaps the open tile
// interval (0, size) by more than the crossing margin.
bool overlaps_tile(float lo, float hi, std::int32_t tiles, float size) {
    const float shift = static_cast<float>(tiles) * size;
    return lo + shift < size - kCrossing && hi + shift > kCrossing;
}

// The whole tiles that move what lies beyond the walls of one axis into
// the tile: +1 for what lies below 0, -1 for what lies above `size`.
struct AxisTiles {
    bool below = false, above = false;
};

}  // namespace

bool scene_repeats(const RepetitionSettings& r) {
    return r.num_repetitions > 0 && r.scene_x_size > 0.0f && r.scene_y_size > 0.0f;
}

std::vector<PeriodicCopy> periodic_copies(const std::vector<SceneMesh>& meshes,
                                          const std::vector<SceneInstance>& instances,
                                          const RepetitionSettings& repetition) {
    std::vector<PeriodicCopy> copies;
    if (!scene_repeats(repetition)) return copies;
    const float sx = repetition.scene_x_size, sy = repetition.scene_y_size;
    // Object-space boxes per mesh: the eight corners through an instance's
    // transform bound it; most instances lie inside the tile by that alone.
    std::vector<std::array<physics::Vec3, 2>> boxes;
    boxes.reserve(meshes.size());
    for (const SceneMesh& mesh : meshes) {
        physics::Vec3 lo = mesh.vertices.front(), hi = mesh.vertices.front();
        for (const physics::Vec3& v : mesh.vertices) {
            lo = {std::min(lo.x, v.x), std::min(lo.y, v.y), std::min(lo.z, v.z)};
            hi = {std::max(hi.x, v.x), std::max(hi.y, v.y), std::max(hi.z, v.z)};
        }
        boxes.push_back({lo, hi});
    }
    const float size[2] = {sx, sy};
    for (std::size_t k = 0; k < instances.size(); ++k) {
        const SceneInstance& instance = instances[k];
        if (instance.mesh < 0 || static_cast<std::size_t>(instance.mesh) >= meshes.size()) continue;
        const auto mesh = static_cast<std::size_t>(instance.mesh);
        const float* m = instance.transform;
        Bounds2 loose = empty_bounds();
        for (int corner = 0; corner < 8; ++corner) {
            const physics::Vec3 p{(corner & 1) ? boxes[mesh][1].x : boxes[mesh][0].x,
                                  (corner & 2) ? boxes[mesh][1].y : boxes[mesh][0].y,
                                  (corner & 4) ? boxes[mesh][1].z : boxes[mesh][0].z};
            extend(loose, physics::transform_point(m, p));
        }
        if (inside_tile(loose, sx, sy)) continue;
        const std::vector<physics::Vec3>& vertices = meshes[mesh].vertices;
        Bounds2 b = empty_bounds();
        for (const physics::Vec3& v : vertices) extend(b, physics::transform_point(m, v));
        // An instance narrower than the tile along an axis is moved over
        // the wall it lies beyond. One at least as wide (a ground, a medium
        // box, a whole plot in one mesh) repeats onto itself there: only
        // its elements smaller than the tile (leaves) that lie beyond a
        // wall ask for copies, over that wall.
        AxisTiles axis[2];
        bool wide = false;
        for (int a = 0; a < 2; ++a) {
            if (b[2 + a] - b[a] < size[a]) {
                axis[a].below = b[a] < -kCrossing;
                axis[a].above = !axis[a].below && b[2 + a] > size[a] + kCrossing;
            } else {
                wide = wide || b[a] < -kCrossing || b[2 + a] > size[a] + kCrossing;
            }
        }
        if (wide) {
            for (const TriangleIndices& tri : meshes[mesh].triangles) {
                Bounds2 t = empty_bounds();
                for (std::int32_t i : {tri.v0, tri.v1, tri.v2}) {
                    extend(t, physics::transform_point(m, vertices[static_cast<std::size_t>(i)]));
                }
                if (!(t[2] - t[0] < sx && t[3] - t[1] < sy)) continue;
                for (int a = 0; a < 2; ++a) {
                    if (b[2 + a] - b[a] < size[a]) continue;
                    axis[a].below = axis[a].below || t[a] < -kCrossing;
                    axis[a].above = axis[a].above || t[2 + a] > size[a] + kCrossing;
                }
            }
        }
        // Every combination of the moves along x and along y (across a
        // corner, both), kept where it overlaps the tile.
        std::int32_t moves[2][3];
        int counts[2] = {0, 0};
        for (int a = 0; a < 2; ++a) {
            moves[a][counts[a]++] = 0;
            if (axis[a].below) moves[a][counts[a]++] = 1;
            if (axis[a].above) moves[a][counts[a]++] = -1;
        }
        for (int j = 0; j < counts[1]; ++j) {
            for (int i = 0; i < counts[0]; ++i) {
                const std::int32_t cx = moves[0][i], cy = moves[1][j];
                if (cx == 0 && cy == 0) continue;
                if (overlaps_tile(b[0], b[2], cx, sx) && overlaps_tile(b[1], b[3], cy, sy)) {
                    copies.push_back({static_cast<std::int32_t>(k), cx, cy});
                }
            }
        }
    }
    return copies;
}

void periodic_copy_transform(const float original[12], const PeriodicCopy& copy, const RepetitionSettings& repetition,
                             float out[12]) {
    for (int i = 0; i < 12; ++i) out[i] = original[i];
    out[3] += static_cast<float>(copy.tiles_x) * repetition.scene_x_size;
    out[7] += static_cast<float>(copy.tiles_y) * repetition.scene_y_size;
}

bool periodic_copies_differ(const std::vector<PeriodicCopy>& built, const RepetitionSettings& current,
                            const std::vector<SceneMesh>& meshes, const std::vector<SceneInstance>& instances,
                            const RepetitionSettings& next) {
    const bool resized = current.scene_x_size != next.scene_x_size || current.scene_y_size != next.scene_y_size;
    return (!built.empty() && resized) || periodic_copies(meshes, instances, next) != built;
}

}  // namespace vorn::scene
