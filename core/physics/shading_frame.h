// Local shading frame at a surface point and the small direction functions
// that the surface models share. Local +z is the side of the frame's normal.
#pragma once

#include <math.h>

#include "core/physics/constants.h"
#include "core/physics/hd.h"
#include "core/physics/subset.h"
#include "core/physics/vec3.h"

namespace vorn::physics {

#include "core/physics/subset/shading_frame.glsl"

struct ShadingFrame {
    Vec3 t, b, n;

    // n must be a unit vector.
    VORN_HD static ShadingFrame from_normal(Vec3 n) {
        ShadingFrame f;
        f.n = n;
        f.b = shading_frame_bitangent(n);
        f.t = cross(f.b, n);
        return f;
    }

    VORN_HD Vec3 to_local(Vec3 v) const { return {dot(v, t), dot(v, b), dot(v, n)}; }
    VORN_HD Vec3 to_world(Vec3 v) const { return t * v.x + b * v.y + n * v.z; }
};

VORN_HD inline ShadingFrame shading_frame(Vec3 n) { return ShadingFrame::from_normal(n); }

// Cosine-weighted direction on the upper hemisphere from two uniform numbers.
VORN_HD inline Vec3 cosine_hemisphere_sample(float a, float b) {
    const float r = sqrtf(a);
    const float phi = 2.0f * kPi * b;
    const float x = r * cosf(phi);
    const float y = r * sinf(phi);
    return {x, y, sqrtf(fmaxf(0.0f, 1.0f - x * x - y * y))};
}

// Angles of a local unit vector; the azimuth is taken as 0 at the pole.
VORN_HD inline float sin_theta(Vec3 v) { return sqrtf(fmaxf(0.0f, 1.0f - v.z * v.z)); }
VORN_HD inline float tan_theta(Vec3 v) { return fabsf(v.z) < 1e-6f ? 0.0f : sin_theta(v) / v.z; }
VORN_HD inline float cos_phi(Vec3 v) {
    const float s = sin_theta(v);
    return s < 1e-6f ? 1.0f : v.x / s;
}
VORN_HD inline float sin_phi(Vec3 v) {
    const float s = sin_theta(v);
    return s < 1e-6f ? 0.0f : v.y / s;
}

}  // namespace vorn::physics
