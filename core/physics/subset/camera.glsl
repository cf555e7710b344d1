// Primary rays of the backward camera runs in the common subset of C++ and
// GLSL: ray generation for every sensor type, the cone receiver's importance
// weight, the ground point of terrain following, and the ray differentials
// of a pixel with the footprint they give on a surface. Needs vector.glsl
// and shading_frame.glsl.
#ifndef VORN_SUBSET_CAMERA_GLSL
#define VORN_SUBSET_CAMERA_GLSL

VORN_CONST int32_t kSensorOrthographic = 0;
VORN_CONST int32_t kSensorPerspective = 1;
VORN_CONST int32_t kSensorLineScanner = 3;
VORN_CONST int32_t kSensorFisheye = 4;
VORN_CONST int32_t kSensorConeReceiver = 6;

// A direction counts as the sun when its cosine with the sun direction
// reaches kSunConeCosine; the sun's radiance is its irradiance over
// kSunDiscSolidAngle.
VORN_CONST float kSunConeCosine = 0.999989f;
VORN_CONST float kSunConeOneMinusCosine = 1.1026859e-5f;
VORN_CONST float kSunConeSolidAngle = 6.92838e-5f;
VORN_CONST float kSunDiscSolidAngle = 6.794e-5f;

// What ray generation reads of the scene's sensor. The camera looks along its
// -z axis; xform is the row-major camera-to-world matrix with the translation
// in elements 3, 7 and 11; fov is in radians.
struct CameraModel {
    int32_t type VORN_DEFAULT_ZERO;
    int32_t width VORN_DEFAULT_ZERO;
    int32_t height VORN_DEFAULT_ZERO;
    float xform[16] VORN_DEFAULT_IDENTITY_4X4;
    float fov VORN_DEFAULT_ZERO;
    float ortho_w VORN_DEFAULT_ZERO;
    float ortho_h VORN_DEFAULT_ZERO;
    int32_t projection_type VORN_DEFAULT_ZERO;
};

struct CameraRay {
    Vec3 origin;
    Vec3 direction;
    bool valid;
};

VORN_FN Vec3 camera_rotate(VORN_IN(CameraModel) c, Vec3 v) {
    return VORN_VEC3(c.xform[0] * v.x + c.xform[1] * v.y + c.xform[2] * v.z,
                     c.xform[4] * v.x + c.xform[5] * v.y + c.xform[6] * v.z,
                     c.xform[8] * v.x + c.xform[9] * v.y + c.xform[10] * v.z);
}

VORN_FN Vec3 camera_position(VORN_IN(CameraModel) c) { return VORN_VEC3(c.xform[3], c.xform[7], c.xform[11]); }

VORN_FN Vec3 camera_axis(VORN_IN(CameraModel) c) {
    return normalize3(VORN_VEC3(-c.xform[2], -c.xform[6], -c.xform[10]));
}

// Direction in the cone receiver's cone, uniform in projected solid angle.
VORN_FN Vec3 cone_receiver_direction(VORN_IN(CameraModel) c, float a, float b) {
    const float s = VORN_SIN(c.fov / 2.0f) * VORN_SQRT(a);
    const float phi = 2.0f * kPi * b;
    return normalize3(
        camera_rotate(c, VORN_VEC3(s * VORN_COS(phi), s * VORN_SIN(phi), -VORN_SQRT(VORN_FMAX(0.0f, 1.0f - s * s)))));
}

// Ray of pixel (x, y) with sub-pixel jitter (jx, jy). Invalid for an unknown
// sensor type, outside a fisheye's image circle, or when the direction is
// zero or not finite.
VORN_FN CameraRay generate_camera_ray(VORN_IN(CameraModel) c, int32_t x, int32_t y, float jx, float jy) {
    CameraRay ray;
    ray.origin = VORN_VEC3(0.0f, 0.0f, 0.0f);
    ray.direction = VORN_VEC3(0.0f, 0.0f, 0.0f);
    ray.valid = false;
    const float u = (float(x) + jx) / float(c.width) - 0.5f;
    const float v = (float(y) + jy) / float(c.height) - 0.5f;
    const Vec3 t = camera_position(c);
    Vec3 o = VORN_VEC3(0.0f, 0.0f, 0.0f);
    Vec3 d = VORN_VEC3(0.0f, 0.0f, 0.0f);
    if (c.type == kSensorOrthographic) {
        o = camera_rotate(c, VORN_VEC3(u * c.ortho_w, v * c.ortho_h, 0.0f)) + t;
        d = camera_axis(c);
    } else if (c.type == kSensorPerspective) {
        const float tt = VORN_TAN(c.fov / 2.0f);
        const float a = u * 2.0f * tt * (float(c.width) / float(c.height));
        const float b = v * 2.0f * tt;
        d = normalize3(camera_rotate(c, VORN_VEC3(a, b, -1.0f)));
        o = t;
    } else if (c.type == kSensorLineScanner) {
        const float h = VORN_TAN(u * c.fov);
        d = normalize3(camera_rotate(c, VORN_VEC3(h, 0.0f, -1.0f)));
        o = camera_rotate(c, VORN_VEC3(0.0f, v * c.ortho_h, 0.0f)) + t;
    } else if (c.type == kSensorFisheye) {
        const float r = VORN_SQRT(u * u + v * v);
        const float half_fov = c.fov / 2.0f;
        float theta;
        if (c.projection_type == 0) {
            const float s = 2.0f * r * VORN_SIN(half_fov / 2.0f);
            if (s > 1.0f) return ray;
            theta = 2.0f * VORN_ASIN(s);
        } else if (c.projection_type == 1) {
            theta = 2.0f * r * half_fov;
        } else if (c.projection_type == 2) {
            const float s = 2.0f * r * VORN_SIN(half_fov);
            if (s > 1.0f) return ray;
            theta = VORN_ASIN(s);
        } else {
            theta = 2.0f * VORN_ATAN(2.0f * r * VORN_TAN(half_fov / 2.0f));
        }
        if (!(theta <= half_fov)) return ray;
        const float phi = VORN_ATAN2(v, u);
        const float st = VORN_SIN(theta);
        d = normalize3(camera_rotate(c, VORN_VEC3(st * VORN_COS(phi), st * VORN_SIN(phi), -VORN_COS(theta))));
        o = t;
    } else if (c.type == kSensorConeReceiver) {
        d = cone_receiver_direction(c, jx, jy);
        o = t;
    } else {
        return ray;
    }
    ray.origin = o;
    ray.direction = d;
    ray.valid = length_squared3(d) > 0.5f;  // false for zero or non-finite directions
    return ray;
}

// Importance weight of a cone receiver's sample drawn from three uniform
// numbers, replacing its direction: half of the samples go into the sun disc
// whenever the disc overlaps the cone, so that the estimate of the
// cosine-weighted radiance over the cone sees the sun.
VORN_FN float cone_receiver_weight(VORN_IN(CameraModel) c, Vec3 sun, float u0, float u1, float u2,
                                   VORN_INOUT(Vec3) direction) {
    const Vec3 axis = camera_axis(c);
    const float half_fov = c.fov / 2.0f;
    const float w = dot3(axis, sun) > VORN_COS(VORN_ACOS(kSunConeCosine) + half_fov) ? 0.5f : 0.0f;
    if (u0 < w) {
        const float cs = 1.0f - u1 * kSunConeOneMinusCosine;
        const float sn = VORN_SQRT(VORN_FMAX(0.0f, (1.0f + cs) * (1.0f - cs)));
        const float psi = 2.0f * kPi * u2;
        const Vec3 b = shading_frame_bitangent(sun);
        const Vec3 t = cross3(b, sun);
        direction = normalize3(t * (sn * VORN_COS(psi)) + b * (sn * VORN_SIN(psi)) + sun * cs);
    } else {
        direction = cone_receiver_direction(c, u1, u2);
    }
    const float cosine = dot3(axis, direction);
    if (cosine <= 0.0f || cosine < VORN_COS(half_fov)) return 0.0f;
    const float sh = VORN_SIN(half_fov);
    const float p_sun = dot3(direction, sun) >= kSunConeCosine ? w / kSunConeSolidAngle : 0.0f;
    return cosine / ((1.0f - w) * cosine / (kPi * sh * sh) + p_sun);
}

// Where a ray meets the plane z = 0, the start of the vertical probe of
// terrain following. False for a horizontal or non-finite ray, which then
// keeps its origin.
VORN_FN bool terrain_ground_point(Vec3 origin, Vec3 d, VORN_OUT(float) gx, VORN_OUT(float) gy) {
    gx = 0.0f;
    gy = 0.0f;
    if (d.z == 0.0f) return false;
    const float s = -origin.z / d.z;
    gx = origin.x + s * d.x;
    gy = origin.y + s * d.y;
    return VORN_ISFINITE(gx) && VORN_ISFINITE(gy);
}

// New origin once the vertical probe from (gx, gy, oz) hit the terrain at
// distance t: far back along the unchanged direction.
VORN_FN Vec3 terrain_following_origin(float gx, float gy, float oz, float t, Vec3 d) {
    return VORN_VEC3(gx, gy, oz - t) - d * 100000.0f;
}

// ---- ray footprints ------------------------------------------------------------

struct RayDifferentials {
    Vec3 origin;       // the pixel's own ray
    Vec3 direction;
    Vec3 origin_x;     // ray through the horizontally neighbouring pixel
    Vec3 direction_x;
    Vec3 origin_y;     // ray through the vertically neighbouring pixel
    Vec3 direction_y;
    bool valid VORN_DEFAULT_ZERO;
};

struct SurfaceFootprint {
    float du_dx VORN_DEFAULT_ZERO;
    float dv_dx VORN_DEFAULT_ZERO;
    float du_dy VORN_DEFAULT_ZERO;
    float dv_dy VORN_DEFAULT_ZERO;
    float dpdx_x VORN_DEFAULT_ZERO;
    float dpdx_y VORN_DEFAULT_ZERO;
    float dpdy_x VORN_DEFAULT_ZERO;
    float dpdy_y VORN_DEFAULT_ZERO;
    bool valid VORN_DEFAULT_ZERO;
};

// Rays through the neighbouring pixels with the same jitter; needs at least
// two pixels in each direction.
VORN_FN RayDifferentials camera_ray_differentials(VORN_IN(CameraModel) c, int32_t x, int32_t y, float jx, float jy,
                                                  Vec3 origin, Vec3 direction) {
    RayDifferentials r;
    r.origin = origin;
    r.direction = direction;
    r.origin_x = VORN_VEC3(0.0f, 0.0f, 0.0f);
    r.direction_x = r.origin_x;
    r.origin_y = r.origin_x;
    r.direction_y = r.origin_x;
    r.valid = false;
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
    r.valid = is_finite3(origin) && is_finite3(direction) && is_finite3(rx.origin) && is_finite3(rx.direction) &&
              is_finite3(ry.origin) && is_finite3(ry.direction) && length_squared3(direction) > 0.5f &&
              length_squared3(rx.direction) > 0.5f && length_squared3(ry.direction) > 0.5f;
    return r;
}

// Where a neighbouring ray meets the tangent plane through p with normal n.
VORN_FN bool tangent_plane_point(Vec3 o, Vec3 d, Vec3 p, Vec3 n, VORN_OUT(Vec3) point) {
    point = o;
    const float dn = dot3(d, n);
    if (!VORN_ISFINITE(dn) || VORN_FABS(dn) <= 1e-8f) return false;
    const float t = dot3(p - o, n) / dn;
    if (!VORN_ISFINITE(t)) return false;
    point = o + d * t;
    return is_finite3(point);
}

// Texture-coordinate and position derivatives across the pixel at a hit with
// world-space texture-coordinate gradients grad_u and grad_v.
VORN_FN SurfaceFootprint surface_footprint(VORN_IN(RayDifferentials) r, Vec3 p, Vec3 n, Vec3 grad_u, Vec3 grad_v) {
    SurfaceFootprint f;
    f.du_dx = 0.0f;
    f.dv_dx = 0.0f;
    f.du_dy = 0.0f;
    f.dv_dy = 0.0f;
    f.dpdx_x = 0.0f;
    f.dpdx_y = 0.0f;
    f.dpdy_x = 0.0f;
    f.dpdy_y = 0.0f;
    f.valid = false;
    if (!r.valid || !is_finite3(p) || !is_finite3(n)) return f;
    Vec3 px;
    Vec3 py;
    if (!tangent_plane_point(r.origin_x, r.direction_x, p, n, px)) return f;
    if (!tangent_plane_point(r.origin_y, r.direction_y, p, n, py)) return f;
    const Vec3 ex = px - p;
    const Vec3 ey = py - p;
    f.du_dx = dot3(ex, grad_u);
    f.dv_dx = dot3(ex, grad_v);
    f.du_dy = dot3(ey, grad_u);
    f.dv_dy = dot3(ey, grad_v);
    f.dpdx_x = ex.x;
    f.dpdx_y = ex.y;
    f.dpdy_x = ey.x;
    f.dpdy_y = ey.y;
    f.valid = VORN_ISFINITE(f.du_dx) && VORN_ISFINITE(f.dv_dx) && VORN_ISFINITE(f.du_dy) &&
              VORN_ISFINITE(f.dv_dy) && VORN_ISFINITE(f.dpdx_x) && VORN_ISFINITE(f.dpdx_y) &&
              VORN_ISFINITE(f.dpdy_x) && VORN_ISFINITE(f.dpdy_y);
    return f;
}

#endif
