// Single-precision 3-vector shared by the host transport and device code.
#pragma once

#include <math.h>

#include "core/physics/hd.h"

namespace vorn::physics {

struct Vec3 {
    float x, y, z;
};

VORN_HD inline Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
VORN_HD inline Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
VORN_HD inline Vec3 operator-(Vec3 a) { return {-a.x, -a.y, -a.z}; }
VORN_HD inline Vec3 operator*(Vec3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
VORN_HD inline Vec3 operator*(float s, Vec3 a) { return {a.x * s, a.y * s, a.z * s}; }
VORN_HD inline float dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
VORN_HD inline Vec3 cross(Vec3 a, Vec3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
VORN_HD inline float length_squared(Vec3 a) { return dot(a, a); }
VORN_HD inline float length(Vec3 a) { return sqrtf(dot(a, a)); }

// A zero vector stays zero (and non-finite input stays non-finite): callers
// that need a direction test the squared length of the result.
VORN_HD inline Vec3 normalize(Vec3 a) {
    const float l = sqrtf(dot(a, a));
    if (l > 0.0f) return a * (1.0f / l);
    return a;
}

VORN_HD inline bool is_finite(Vec3 a) { return isfinite(a.x) && isfinite(a.y) && isfinite(a.z); }

}  // namespace vorn::physics
