// The periodic scene cell [0, sx] x [0, sy] (unbounded in z) that repeats a
// scene sideways: entry of a ray into the cell and the wrap of a ray that
// left it through a side wall into the neighbouring repetition.
#pragma once

#include <math.h>
#include <stdint.h>

#include "core/physics/hd.h"
#include "core/physics/vec3.h"

namespace vorn::physics {

// Moves a ray's origin into the periodic cell [0, sx] x [0, sy]: whole-cell
// shifts first, then along the ray onto the cell's top face or entry side.
VORN_HD inline Vec3 periodic_entry(Vec3 o, Vec3 d, float z_top, float sx, float sy) {
    Vec3 ref = o;
    if (o.z > z_top && d.z < -1e-8f) ref = o + d * ((z_top - o.z) / d.z);
    if (ref.x > sx) {
        o.x -= truncf(ref.x / sx) * sx;
    } else if (ref.x < 0.0f) {
        o.x += truncf((sx - ref.x) / sx) * sx;
    }
    if (ref.y > sy) {
        o.y -= truncf(ref.y / sy) * sy;
    } else if (ref.y < 0.0f) {
        o.y += truncf((sy - ref.y) / sy) * sy;
    }
    float tx = 0.0f, ty = 0.0f;
    if (o.x > sx && d.x < -1e-8f) tx = (sx - o.x) / d.x;
    if (o.x < 0.0f && d.x > 1e-8f) tx = -o.x / d.x;
    if (o.y > sy && d.y < -1e-8f) ty = (sy - o.y) / d.y;
    if (o.y < 0.0f && d.y > 1e-8f) ty = -o.y / d.y;
    const float t = fmaxf(fmaxf(tx, ty), 0.0f);
    if (t > 0.0f) {
        o = o + d * t;
        o.x = fminf(fmaxf(o.x, 0.001f), sx - 0.001f);
        o.y = fminf(fmaxf(o.y, 0.001f), sy - 0.001f);
    }
    return o;
}

inline constexpr float kNoWallDistance = 1e16f;

struct PeriodicWall {
    float distance;  // kNoWallDistance when none
    int32_t axis;    // 0 an x wall, 1 a y wall, -1 none
};

// Walls nearer than this along a ray are not taken (the one just crossed).
inline constexpr float kPeriodicWallTnear = 1e-4f;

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
        if (t > kPeriodicWallTnear && t < wall.distance) wall = {t, is_x ? 0 : 1};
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

// The nearest periodic cell wall ahead of a ray that left the scene: the
// origin is moved onto it (at `distance` along d) and wrapped to the opposite
// wall. False when no wall lies between 1e-4 and 1e16 ahead.
VORN_HD inline bool periodic_wall_crossing(Vec3 o, Vec3 d, float sx, float sy, Vec3& wrapped, float& distance) {
    const PeriodicWall wall = periodic_wall_distance(o, d, sx, sy);
    if (wall.axis < 0) return false;
    wrapped = wrap_at_periodic_wall(o, d, wall, sx, sy);
    distance = wall.distance;
    return true;
}

VORN_HD inline bool periodic_wall_crossing(Vec3 o, Vec3 d, float sx, float sy, Vec3& wrapped) {
    float distance = 0.0f;
    return periodic_wall_crossing(o, d, sx, sy, wrapped, distance);
}

// A ray above every surface of the scene (top_z is the scene's highest
// point) and rising meets nothing in any repetition: wrapping it further
// changes nothing but the time taken. The margin keeps rays that graze the
// top, where traversal rounds, wrapping.
VORN_HD inline bool periodic_ray_escaped(Vec3 o, Vec3 d, float top_z) {
    return d.z > 0.0f && o.z > top_z + 1e-3f * (1.0f + fabsf(top_z));
}

// The wrap of a ray that left the scene without a hit: onto the opposite
// wall, unless it has escaped for good or no wall lies ahead (false).
VORN_HD inline bool periodic_wrap(Vec3 o, Vec3 d, float sx, float sy, float top_z, Vec3& wrapped, float& distance) {
    if (periodic_ray_escaped(o, d, top_z)) return false;
    return periodic_wall_crossing(o, d, sx, sy, wrapped, distance);
}

}  // namespace vorn::physics
