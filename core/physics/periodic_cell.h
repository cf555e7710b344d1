// The periodic scene cell that repeats a scene sideways; the formulas are in
// the common subset of C++ and GLSL (subset/periodic_cell.glsl).
#pragma once

#include <math.h>
#include <stdint.h>

#include "core/physics/hd.h"
#include "core/physics/subset.h"
#include "core/physics/vec3.h"

namespace vorn::physics {

#include "core/physics/subset/periodic_cell.glsl"

VORN_HD inline bool periodic_wall_crossing(Vec3 o, Vec3 d, float sx, float sy, Vec3& wrapped) {
    float distance = 0.0f;
    return periodic_wall_crossing(o, d, sx, sy, wrapped, distance);
}

}  // namespace vorn::physics
