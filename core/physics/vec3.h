// The 3-vector of the whole engine: single precision for transport and
// device code (Vec3), double precision for host models that need it (Vec3d).
#pragma once

#include <math.h>

#include "core/physics/hd.h"
#include "core/physics/subset.h"

namespace vorn::physics {

template <typename T>
struct Vector3 {
    T x, y, z;
};
using Vec3 = Vector3<float>;
using Vec3d = Vector3<double>;
static_assert(sizeof(Vec3) == 12, "Vec3 is three packed floats, as the device tables hold them");

VORN_HD inline float scalar_sqrt(float v) { return sqrtf(v); }
VORN_HD inline double scalar_sqrt(double v) { return sqrt(v); }

template <typename T>
VORN_HD inline Vector3<T> operator+(Vector3<T> a, Vector3<T> b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
template <typename T>
VORN_HD inline Vector3<T> operator-(Vector3<T> a, Vector3<T> b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
template <typename T>
VORN_HD inline Vector3<T> operator-(Vector3<T> a) { return {-a.x, -a.y, -a.z}; }
template <typename T>
VORN_HD inline Vector3<T> operator*(Vector3<T> a, T s) { return {a.x * s, a.y * s, a.z * s}; }
template <typename T>
VORN_HD inline Vector3<T> operator*(T s, Vector3<T> a) { return {a.x * s, a.y * s, a.z * s}; }
template <typename T>
VORN_HD inline T dot(Vector3<T> a, Vector3<T> b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
template <typename T>
VORN_HD inline Vector3<T> cross(Vector3<T> a, Vector3<T> b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
template <typename T>
VORN_HD inline T length_squared(Vector3<T> a) { return dot(a, a); }
template <typename T>
VORN_HD inline T length(Vector3<T> a) { return scalar_sqrt(dot(a, a)); }

#include "core/physics/subset/vector.glsl"

VORN_HD inline Vec3 normalize(Vec3 a) { return normalize3(a); }

// Each component divided by the length; +z for a zero or NaN length. The
// surface normals of ray hits take this form.
VORN_HD inline Vec3 unit_or_up(Vec3 v) {
    const float len = sqrtf(dot(v, v));
    if (!(len > 0.0f)) return {0.0f, 0.0f, 1.0f};
    return {v.x / len, v.y / len, v.z / len};
}

// The unit vector along v; zero for a zero, NaN or infinite length (a
// direction that was never set).
VORN_HD inline Vec3 unit_or_zero(Vec3 v) {
    const float l2 = dot(v, v);
    if (!(l2 > 0.0f) || !isfinite(l2)) return {0.0f, 0.0f, 0.0f};
    return normalize(v);
}

template <typename T>
VORN_HD inline bool is_finite(Vector3<T> a) { return isfinite(a.x) && isfinite(a.y) && isfinite(a.z); }

}  // namespace vorn::physics
