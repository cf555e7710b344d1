// The sun's shadow ray through the repeated tiles of a periodic scene:
// first inside the cell, then from each wall it leaves through into the
// next tile, until the ray is above the scene and rising. Written once for
// the tracers of every backend.
#pragma once

#include <stdint.h>

#include "core/physics/hd.h"
#include "core/physics/periodic_cell.h"
#include "core/physics/vec3.h"

namespace vorn::transport {

// The shadow ray's part past the cell, once its first query found nothing:
// from each wall it leaves through into the next tile, until it is above the
// scene and rising. `occluded_from` as below.
template <class OccludedFrom>
VORN_HD bool periodic_shadow_beyond_cell(const OccludedFrom& occluded_from, physics::Vec3 origin,
                                         physics::Vec3 direction, float t_far, int32_t repetitions, float size_x,
                                         float size_y, float top) {
    if (repetitions <= 0 || size_x <= 0.0f || size_y <= 0.0f) return false;
    physics::Vec3 o = origin;
    for (int32_t r = 0; r < repetitions; ++r) {
        physics::Vec3 wrapped;
        float s = 0.0f;
        if (!physics::periodic_wrap(o, direction, size_x, size_y, top, wrapped, s)) return false;
        o = wrapped;
        t_far -= s;
        if (t_far <= 0.0f) return false;
        if (occluded_from(o, direction, 0.0f, t_far)) return true;
    }
    return false;
}

// `occluded_from(origin, direction, t_near, t_far)` is the tracer's own
// any-hit query; the first query starts 1e-4 along the ray, the queries from
// a wall start on the wall itself, so an occluder just past it is not skipped.
template <class OccludedFrom>
VORN_HD bool periodic_shadow_occluded(const OccludedFrom& occluded_from, physics::Vec3 origin,
                                      physics::Vec3 direction, float t_far, int32_t repetitions, float size_x,
                                      float size_y, float top) {
    if (occluded_from(origin, direction, 1e-4f, t_far)) return true;
    return periodic_shadow_beyond_cell(occluded_from, origin, direction, t_far, repetitions, size_x, size_y, top);
}

}  // namespace vorn::transport
