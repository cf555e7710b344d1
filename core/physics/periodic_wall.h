// Walls of the periodic scene cell [0, sx] x [0, sy]: a ray that reaches one
// re-enters through the opposite wall, so a finite scene stands for an
// infinite repetition of itself.
#pragma once

#include <math.h>
#include <stdint.h>

#include "core/physics/hd.h"
#include "core/physics/vec3.h"

namespace vorn::physics {

inline constexpr float kNoWallDistance = 1e16f;

struct PeriodicWall {
    float distance;  // kNoWallDistance when none
    int32_t axis;    // 0 an x wall, 1 a y wall, -1 none
};

// The nearest cell wall ahead, between 1e-4 and 1e16, examining x = 0,
// x = sx, y = 0, y = sy in order, each replacing the earlier only when
// strictly nearer. None unless both cell sizes are positive.
VORN_HD inline PeriodicWall periodic_wall_distance(Vec3 o, Vec3 d, float sx, float sy) {
    PeriodicWall wall{kNoWallDistance, -1};
    if (!(sx > 0.0f && sy > 0.0f)) return wall;
    const float walls[4] = {0.0f, sx, 0.0f, sy};
    for (int k = 0; k < 4; ++k) {
        const bool is_x = k < 2;
        const float dc = is_x ? d.x : d.y;
        const float oc = is_x ? o.x : o.y;
        if (!(fabsf(dc) > 1e-8f)) continue;
        const float t = (walls[k] - oc) / dc;
        if (t > 1e-4f && t < wall.distance) wall = {t, is_x ? 0 : 1};
    }
    return wall;
}

// The point on the wall, moved to the opposite wall of the cell.
VORN_HD inline Vec3 wrap_at_periodic_wall(Vec3 o, Vec3 d, PeriodicWall wall, float sx, float sy) {
    Vec3 p = o + d * wall.distance;
    if (wall.axis == 0) {
        p.x += d.x > 0.0f ? -sx : sx;
    } else if (wall.axis == 1) {
        p.y += d.y > 0.0f ? -sy : sy;
    }
    return p;
}

// A ray that left the scene re-enters at the opposite wall: false when no
// wall lies ahead.
VORN_HD inline bool periodic_wall_crossing(Vec3 o, Vec3 d, float sx, float sy, Vec3& wrapped) {
    const PeriodicWall wall = periodic_wall_distance(o, d, sx, sy);
    if (wall.axis < 0) return false;
    wrapped = wrap_at_periodic_wall(o, d, wall, sx, sy);
    return true;
}

}  // namespace vorn::physics
