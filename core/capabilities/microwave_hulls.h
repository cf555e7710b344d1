// The vegetation hulls of a scene as the microwave runs walk them: the
// closed meshes whose optical material the run's material map sends to a
// vegetation medium, each instance one hull. A path starts outside every
// hull (it knows no medium at its origin), and a repetitive scene can model
// a hull only where its repetitions neither overlap nor lose what lies
// beyond a wall. Both runs of both GPU modules check these before any
// device work; the checks read the scene and change nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/capabilities/scene/scene_content.h"

namespace vorn {

// Refuses (std::invalid_argument) the first vegetation hull of a repetitive
// scene that its repetitions cannot model, naming the hull, its span and
// the fix: one at least as wide as the tile (or within a millimetre of it)
// along an axis must lie on the tile [0, size] along it, where it fills
// every tile; one across a wall there is repeated onto itself without the
// part beyond the wall, and one wider than the tile would overlap its own
// repetitions. `vegetation[m]` says whether optical material m is a
// vegetation medium's (a shorter list: not for the rest). A scene that does
// not repeat passes.
void check_microwave_hull_tiles(const scene::SceneContent& content, const std::vector<bool>& vegetation);

// The first of `count` points (x, y, z at `points + k * stride`) that lies
// inside a vegetation hull (in a repetitive scene, inside one of its
// repetitions), or -1; `hull` then names the hull ("optical material m,
// instance i"). Points whose `skip` flag is set (a null list: none) are not
// looked at. The hulls' own bounds are looked at first, so points clear of
// every hull cost little.
std::int64_t first_point_in_microwave_hull(const scene::SceneContent& content, const std::vector<bool>& vegetation,
                                           const float* points, std::size_t count, std::size_t stride,
                                           const std::vector<bool>* skip, std::string& hull);

}  // namespace vorn
