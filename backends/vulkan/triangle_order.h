// The order in which a mesh's triangles are handed to the bottom-level
// structure build. Some drivers (lavapipe among them) build a hierarchy whose
// quality follows the order of the input, so a mesh whose triangles arrive
// scattered (leaves placed at random) traces tens of times slower than the
// same mesh sorted along a space-filling curve.
#pragma once

#include <cstdint>
#include <vector>

#include "core/capabilities/scene/scene_geometry.h"

namespace vorn::vulkan {

// Triangle indices of `mesh` sorted by the Morton code (10 bits per axis) of
// their centroids within the mesh's bounds; ties keep the mesh order. Entry k
// is the mesh triangle that the structure holds as primitive k.
std::vector<std::uint32_t> spatial_triangle_order(const scene::SceneMesh& mesh);

}  // namespace vorn::vulkan
