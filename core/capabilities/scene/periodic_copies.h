// The wrapped copies of a periodic scene. A repetitive scene stands for an
// infinite canopy made of copies of its tile [0, X] x [0, Y]; plants and
// leaves scattered over the tile cross its walls. Each scene manager adds,
// beside every instance whose world bounds cross a wall, a copy of it moved
// by a whole tile (X, Y or both, either way) into the tile, so that a ray
// inside the tile meets every part of the canopy there: the part of a leaf
// hanging over the wall x = X also lies in the tile at x = 0, as the
// neighbouring repetition places it. Copies share their original's mesh and
// material and every hit on one reports the original instance and
// primitive, so element-indexed outputs keep one row per original element.
// The periodic walks clip each segment at the tile's wall
// (periodic_query_far), so a point is met once whichever tile a ray is in.
//
// An instance at least as wide as the tile along an axis repeats onto
// itself there. Its elements that are themselves smaller than the tile
// (leaves of a whole plot in one mesh) and lie beyond a wall ask for a copy
// over that wall; elements at least as wide as the tile (a ground or a medium
// box larger than the tile) ask for none, as their repetitions would lie on
// top of them.
#pragma once

#include <cstdint>
#include <vector>

#include "core/capabilities/scene/scene_geometry.h"

namespace vorn::scene {

struct RepetitionSettings;

// One wrapped copy: the original instance and the whole tiles it is moved
// by along x and y (-1, 0 or +1 each, never both 0).
struct PeriodicCopy {
    std::int32_t instance;
    std::int32_t tiles_x;
    std::int32_t tiles_y;

    bool operator==(const PeriodicCopy& o) const {
        return instance == o.instance && tiles_x == o.tiles_x && tiles_y == o.tiles_y;
    }
};

// Whether a scene with these settings repeats: repetitions > 0 and both
// tile sizes > 0.
bool scene_repeats(const RepetitionSettings& repetition);

// The copies the instances `instances` of meshes `meshes` need in a scene
// with these repetition settings, in instance order (for one instance,
// the moves along y outermost: none, +1, -1; within each, along x); none
// when the scene does not repeat. An instance narrower than the tile along
// an axis is moved over a wall of that axis when its world bounds cross it
// (or lie wholly beyond it); a wider one over each wall that an element of
// it smaller than the tile lies beyond. A copy is kept only when its bounds
// overlap the tile. Instances naming no mesh get none.
std::vector<PeriodicCopy> periodic_copies(const std::vector<SceneMesh>& meshes,
                                          const std::vector<SceneInstance>& instances,
                                          const RepetitionSettings& repetition);

// The transform of a copy: its original's, moved by the copy's whole tiles.
void periodic_copy_transform(const float original[12], const PeriodicCopy& copy, const RepetitionSettings& repetition,
                             float out[12]);

// Whether the settings `next` change the copies `built`, which a built scene
// holds for the settings `current`: other copies, or the same ones moved by
// tiles of another size. A built scene whose tile is changed so must be
// built again before it is traced.
bool periodic_copies_differ(const std::vector<PeriodicCopy>& built, const RepetitionSettings& current,
                            const std::vector<SceneMesh>& meshes, const std::vector<SceneInstance>& instances,
                            const RepetitionSettings& next);

// Every entry of a top-level structure with its transform: instance k as
// entry k, then the copies after them, each as place(entry, transform,
// original instance).
template <class Place>
void place_top_level_instances(const std::vector<SceneInstance>& instances, const std::vector<PeriodicCopy>& copies,
                               const RepetitionSettings& repetition, const Place& place) {
    for (std::size_t k = 0; k < instances.size(); ++k) place(k, instances[k].transform, k);
    for (std::size_t c = 0; c < copies.size(); ++c) {
        const auto original = static_cast<std::size_t>(copies[c].instance);
        float transform[12];
        periodic_copy_transform(instances[original].transform, copies[c], repetition, transform);
        place(instances.size() + c, static_cast<const float*>(transform), original);
    }
}

// Instance index every hit on top-level instance `k` reports: k for the
// `originals` instances, the original of copy k - originals otherwise.
inline std::int32_t reported_instance(const std::vector<PeriodicCopy>& copies, std::size_t originals, std::size_t k) {
    return k < originals ? static_cast<std::int32_t>(k) : copies[k - originals].instance;
}

}  // namespace vorn::scene
