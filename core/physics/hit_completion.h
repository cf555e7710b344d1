// Completing a ray-triangle hit into a surface record: world normals through
// the cofactor matrix of the instance (see transform.h), interpolated vertex
// normals, texture coordinates and their world gradients, and the turn of
// both normals to the side the ray came from.
#pragma once

#include <math.h>
#include <stdint.h>

#include "core/physics/hd.h"
#include "core/physics/subset.h"
#include "core/physics/transform.h"
#include "core/physics/vec3.h"

namespace vorn::physics {

// Barycentric interpolation at (u, v) of the values at the corners a, b, c.
VORN_HD inline Vec3 interpolate_vertex_normal(Vec3 na, Vec3 nb, Vec3 nc, float u, float v) {
    const float w = 1.0f - u - v;
    return w * na + u * nb + v * nc;
}

// Unit world normal of an object-space normal under an instance whose linear
// part has the given cofactor matrix and determinant sign; +z when it
// vanishes. The sign makes mirrored instances keep their normals outward.
VORN_HD inline Vec3 world_normal(const float* cofactor, float det_sign, Vec3 object_normal) {
    return unit_or_up(det_sign * multiply3x3(cofactor, object_normal));
}

// The texture-coordinate gradients, shared with the shaders.
#include "core/physics/subset/texcoord_gradients.glsl"

// World gradients of the texture coordinates (s, t) over the triangle p0 p1
// p2 with coordinates (s0, t0), (s1, t1), (s2, t2); left unchanged for a
// degenerate triangle.
VORN_HD inline void texcoord_gradients(Vec3 p0, Vec3 p1, Vec3 p2, const float* st0, const float* st1,
                                       const float* st2, Vec3& grad_u, Vec3& grad_v) {
    Vec3 u, v;
    if (texcoord_gradients_of(p0, p1, p2, st0[0], st0[1], st1[0], st1[1], st2[0], st2[1], u, v)) {
        grad_u = u;
        grad_v = v;
    }
}

// Turns the geometric normal against the ray direction (reporting whether
// the ray arrived on the back face) and the shading normal to the same side.
VORN_HD inline bool face_normals_to_ray(Vec3 direction, Vec3& geometric_normal, Vec3& shading_normal) {
    bool back_face = false;
    if (dot(geometric_normal, direction) > 0.0f) {
        back_face = true;
        geometric_normal = -1.0f * geometric_normal;
    }
    if (dot(shading_normal, geometric_normal) < 0.0f) shading_normal = -1.0f * shading_normal;
    return back_face;
}

}  // namespace vorn::physics
