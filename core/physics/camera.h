// Primary rays of the backward camera runs: ray generation for every sensor
// type, the cone receiver's importance weight and terrain following are in
// the common subset of C++ and GLSL (subset/camera.glsl); the ray
// differentials of a pixel are here. Entry into the periodic scene cell is in
// periodic_cell.h.
#pragma once

#include <math.h>
#include <stdint.h>

#include "core/physics/hd.h"
#include "core/physics/pcg32.h"
#include "core/physics/periodic_cell.h"
#include "core/physics/shading_frame.h"
#include "core/physics/subset.h"
#include "core/physics/transform.h"
#include "core/physics/vec3.h"

namespace vorn::physics {

#include "core/physics/subset/camera.glsl"

// The cone receiver's weight with its three numbers drawn from rng; draws
// none and weighs 1 for any other sensor.
VORN_HD inline float cone_receiver_weight(const CameraModel& c, Vec3 sun, Pcg32& rng, Vec3& direction) {
    if (c.type != kSensorConeReceiver) return 1.0f;
    float u[3];
    rng.advance3(u);
    return cone_receiver_weight(c, sun, u[0], u[1], u[2], direction);
}

// ---- ray footprints ------------------------------------------------------------

struct RayDifferentials {
    Vec3 origin, direction;        // the pixel's own ray
    Vec3 origin_x, direction_x;    // ray through the horizontally neighbouring pixel
    Vec3 origin_y, direction_y;    // ray through the vertically neighbouring pixel
    bool valid = false;
};

struct SurfaceFootprint {
    float du_dx = 0.0f, dv_dx = 0.0f, du_dy = 0.0f, dv_dy = 0.0f;
    float dpdx_x = 0.0f, dpdx_y = 0.0f, dpdy_x = 0.0f, dpdy_y = 0.0f;
    bool valid = false;
};

// Rays through the neighbouring pixels with the same jitter; needs at least
// two pixels in each direction.
VORN_HD inline RayDifferentials camera_ray_differentials(const CameraModel& c, int32_t x, int32_t y, float jx, float jy,
                                                         Vec3 origin, Vec3 direction) {
    RayDifferentials r;
    r.origin = origin;
    r.direction = direction;
    if (c.width <= 1 || c.height <= 1) return r;
    const int32_t nx = x + 1 < c.width ? x + 1 : x - 1;
    const int32_t ny = y + 1 < c.height ? y + 1 : y - 1;
    const CameraRay rx = generate_camera_ray(c, nx, y, jx, jy);
    const CameraRay ry = generate_camera_ray(c, x, ny, jx, jy);
    if (!rx.valid || !ry.valid) return r;
    r.origin_x = rx.origin;
    r.direction_x = rx.direction;
    r.origin_y = ry.origin;
    r.direction_y = ry.direction;
    r.valid = is_finite(origin) && is_finite(direction) && is_finite(rx.origin) && is_finite(rx.direction) &&
              is_finite(ry.origin) && is_finite(ry.direction) && length_squared(direction) > 0.5f &&
              length_squared(rx.direction) > 0.5f && length_squared(ry.direction) > 0.5f;
    return r;
}

// Where a neighbouring ray meets the tangent plane through p with normal n.
VORN_HD inline bool tangent_plane_point(Vec3 o, Vec3 d, Vec3 p, Vec3 n, Vec3& out) {
    const float dn = dot(d, n);
    if (!isfinite(dn) || fabsf(dn) <= 1e-8f) return false;
    const float t = dot(p - o, n) / dn;
    if (!isfinite(t)) return false;
    out = o + d * t;
    return is_finite(out);
}

// Texture-coordinate and position derivatives across the pixel at a hit with
// world-space texture-coordinate gradients grad_u and grad_v.
VORN_HD inline SurfaceFootprint surface_footprint(const RayDifferentials& r, Vec3 p, Vec3 n, Vec3 grad_u, Vec3 grad_v) {
    SurfaceFootprint f;
    if (!r.valid || !is_finite(p) || !is_finite(n)) return f;
    Vec3 px, py;
    if (!tangent_plane_point(r.origin_x, r.direction_x, p, n, px)) return f;
    if (!tangent_plane_point(r.origin_y, r.direction_y, p, n, py)) return f;
    const Vec3 ex = px - p;
    const Vec3 ey = py - p;
    f.du_dx = dot(ex, grad_u);
    f.dv_dx = dot(ex, grad_v);
    f.du_dy = dot(ey, grad_u);
    f.dv_dy = dot(ey, grad_v);
    f.dpdx_x = ex.x;
    f.dpdx_y = ex.y;
    f.dpdy_x = ey.x;
    f.dpdy_y = ey.y;
    f.valid = isfinite(f.du_dx) && isfinite(f.dv_dx) && isfinite(f.du_dy) && isfinite(f.dv_dy) &&
              isfinite(f.dpdx_x) && isfinite(f.dpdx_y) && isfinite(f.dpdy_x) && isfinite(f.dpdy_y);
    return f;
}

}  // namespace vorn::physics
