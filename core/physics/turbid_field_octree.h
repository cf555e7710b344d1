// The index arithmetic of Turbid field octrees (Morton paths, orientation
// bins and their centres, cell centres, the lookup's cell match, the closed
// part test), written once for the host build and lookups, the transport's
// collision sources and device field code in subset/turbid_field_octree.glsl.
#pragma once

#include <math.h>
#include <stdint.h>

#include "core/physics/constants.h"
#include "core/physics/hd.h"
#include "core/physics/subset.h"
#include "core/physics/vec3.h"

namespace vorn::physics {

#include "core/physics/subset/turbid_field_octree.glsl"

// The forms over the host records' coordinate arrays.
VORN_HD inline uint64_t turbid_field_morton_code(const float p[3], const float lo[3], const float hi[3],
                                                 uint32_t levels) {
    return turbid_field_morton_code(Vec3{p[0], p[1], p[2]}, Vec3{lo[0], lo[1], lo[2]}, Vec3{hi[0], hi[1], hi[2]},
                                    levels);
}

VORN_HD inline Vec3d turbid_field_cell_centre(uint64_t path, uint32_t depth, const float lo[3], const float hi[3]) {
    return turbid_field_cell_centre(path, depth, Vec3{lo[0], lo[1], lo[2]}, Vec3{hi[0], hi[1], hi[2]});
}

}  // namespace vorn::physics
