// Primary rays of the backward camera runs: ray generation for every sensor
// type, the cone receiver's importance weight, terrain following and the ray
// differentials of a pixel. Entry into the periodic scene cell is in
// periodic_cell.h.
#pragma once

#include <math.h>
#include <stdint.h>

#include "core/physics/hd.h"
#include "core/physics/pcg32.h"
#include "core/physics/periodic_cell.h"
#include "core/physics/shading_frame.h"
#include "core/physics/transform.h"
#include "core/physics/vec3.h"

namespace vorn::physics {

enum SensorType : int32_t {
    kSensorOrthographic = 0,
    kSensorPerspective = 1,
    kSensorLineScanner = 3,
    kSensorFisheye = 4,
    kSensorConeReceiver = 6,
};

// A direction counts as the sun when its cosine with the sun direction
// reaches kSunConeCosine; the sun's radiance is its irradiance over
// kSunDiscSolidAngle.
inline constexpr float kSunConeCosine = 0.999989f;
inline constexpr float kSunConeOneMinusCosine = 1.1026859e-5f;
inline constexpr float kSunConeSolidAngle = 6.92838e-5f;
inline constexpr float kSunDiscSolidAngle = 6.794e-5f;

// What ray generation reads of the scene's sensor. The camera looks along its
// -z axis; xform is the row-major camera-to-world matrix with the translation
// in elements 3, 7 and 11; fov is in radians.
struct CameraModel {
    int32_t type = kSensorOrthographic;
    int32_t width = 0;
    int32_t height = 0;
    float xform[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float fov = 0.0f;
    float ortho_w = 0.0f;
    float ortho_h = 0.0f;
    int32_t projection_type = 0;
};

struct CameraRay {
    Vec3 origin{0.0f, 0.0f, 0.0f};
    Vec3 direction{0.0f, 0.0f, 0.0f};
    bool valid = false;
};

VORN_HD inline Vec3 camera_rotate(const CameraModel& c, Vec3 v) { return transform_vector(c.xform, v); }
VORN_HD inline Vec3 camera_position(const CameraModel& c) { return transform_translation(c.xform); }
VORN_HD inline Vec3 camera_axis(const CameraModel& c) {
    return normalize(Vec3{-c.xform[2], -c.xform[6], -c.xform[10]});
}

// Direction in the cone receiver's cone, uniform in projected solid angle.
VORN_HD inline Vec3 cone_receiver_direction(const CameraModel& c, float a, float b) {
    const float s = sinf(c.fov / 2.0f) * sqrtf(a);
    const float phi = 2.0f * kPi * b;
    return normalize(camera_rotate(c, {s * cosf(phi), s * sinf(phi), -sqrtf(fmaxf(0.0f, 1.0f - s * s))}));
}

// Ray of pixel (x, y) with sub-pixel jitter (jx, jy). Invalid for an unknown
// sensor type, outside a fisheye's image circle, or when the direction is
// zero or not finite.
VORN_HD inline CameraRay generate_camera_ray(const CameraModel& c, int32_t x, int32_t y, float jx, float jy) {
    CameraRay ray;
    const float u = (static_cast<float>(x) + jx) / static_cast<float>(c.width) - 0.5f;
    const float v = (static_cast<float>(y) + jy) / static_cast<float>(c.height) - 0.5f;
    const Vec3 t = camera_position(c);
    Vec3 o{0.0f, 0.0f, 0.0f}, d{0.0f, 0.0f, 0.0f};
    switch (c.type) {
        case kSensorOrthographic:
            o = camera_rotate(c, {u * c.ortho_w, v * c.ortho_h, 0.0f}) + t;
            d = camera_axis(c);
            break;
        case kSensorPerspective: {
            const float tt = tanf(c.fov / 2.0f);
            const float a = u * 2.0f * tt * (static_cast<float>(c.width) / static_cast<float>(c.height));
            const float b = v * 2.0f * tt;
            d = normalize(camera_rotate(c, {a, b, -1.0f}));
            o = t;
            break;
        }
        case kSensorLineScanner: {
            const float h = tanf(u * c.fov);
            d = normalize(camera_rotate(c, {h, 0.0f, -1.0f}));
            o = camera_rotate(c, {0.0f, v * c.ortho_h, 0.0f}) + t;
            break;
        }
        case kSensorFisheye: {
            const float r = sqrtf(u * u + v * v);
            const float half = c.fov / 2.0f;
            float theta;
            if (c.projection_type == 0) {
                const float s = 2.0f * r * sinf(half / 2.0f);
                if (s > 1.0f) return ray;
                theta = 2.0f * asinf(s);
            } else if (c.projection_type == 1) {
                theta = 2.0f * r * half;
            } else if (c.projection_type == 2) {
                const float s = 2.0f * r * sinf(half);
                if (s > 1.0f) return ray;
                theta = asinf(s);
            } else {
                theta = 2.0f * atanf(2.0f * r * tanf(half / 2.0f));
            }
            if (!(theta <= half)) return ray;
            const float phi = atan2f(v, u);
            const float st = sinf(theta);
            d = normalize(camera_rotate(c, {st * cosf(phi), st * sinf(phi), -cosf(theta)}));
            o = t;
            break;
        }
        case kSensorConeReceiver:
            d = cone_receiver_direction(c, jx, jy);
            o = t;
            break;
        default:
            return ray;
    }
    ray.origin = o;
    ray.direction = d;
    ray.valid = length_squared(d) > 0.5f;  // false for zero or non-finite directions
    return ray;
}

// Importance weight of a cone receiver's sample, replacing its direction:
// half of the samples go into the sun disc whenever the disc overlaps the
// cone, so that the estimate of the cosine-weighted radiance over the cone
// sees the sun. Draws three numbers for a cone receiver, none otherwise.
VORN_HD inline float cone_receiver_weight(const CameraModel& c, Vec3 sun, Pcg32& rng, Vec3& direction) {
    if (c.type != kSensorConeReceiver) return 1.0f;
    const Vec3 axis = camera_axis(c);
    const float half = c.fov / 2.0f;
    float u[3];
    rng.advance3(u);
    const float w = dot(axis, sun) > cosf(acosf(kSunConeCosine) + half) ? 0.5f : 0.0f;
    if (u[0] < w) {
        const float cs = 1.0f - u[1] * kSunConeOneMinusCosine;
        const float sn = sqrtf(fmaxf(0.0f, (1.0f + cs) * (1.0f - cs)));
        const float psi = 2.0f * kPi * u[2];
        const ShadingFrame f = shading_frame(sun);
        direction = normalize(f.t * (sn * cosf(psi)) + f.b * (sn * sinf(psi)) + sun * cs);
    } else {
        direction = cone_receiver_direction(c, u[1], u[2]);
    }
    const float cosine = dot(axis, direction);
    if (cosine <= 0.0f || cosine < cosf(half)) return 0.0f;
    const float sh = sinf(half);
    const float p_sun = dot(direction, sun) >= kSunConeCosine ? w / kSunConeSolidAngle : 0.0f;
    return cosine / ((1.0f - w) * cosine / (kPi * sh * sh) + p_sun);
}

// Where a ray meets the plane z = 0, the start of the vertical probe of
// terrain following. False for a horizontal or non-finite ray, which then
// keeps its origin.
VORN_HD inline bool terrain_ground_point(Vec3 origin, Vec3 d, float& gx, float& gy) {
    if (d.z == 0.0f) return false;
    const float s = -origin.z / d.z;
    gx = origin.x + s * d.x;
    gy = origin.y + s * d.y;
    return isfinite(gx) && isfinite(gy);
}

// New origin once the vertical probe from (gx, gy, oz) hit the terrain at
// distance t: far back along the unchanged direction.
VORN_HD inline Vec3 terrain_following_origin(float gx, float gy, float oz, float t, Vec3 d) {
    return Vec3{gx, gy, oz - t} - d * 100000.0f;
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
