// World gradients of a triangle's texture coordinates, in the common subset
// of C++ and GLSL; needs vector.glsl.
#ifndef VORN_SUBSET_TEXCOORD_GRADIENTS_GLSL
#define VORN_SUBSET_TEXCOORD_GRADIENTS_GLSL

// Gradients of u and v over the triangle p0 p1 p2 with coordinates (u0, v0),
// (u1, v1), (u2, v2), in the triangle's plane; false (and zero) for a
// degenerate triangle.
VORN_FN bool texcoord_gradients_of(Vec3 p0, Vec3 p1, Vec3 p2, float u0, float v0, float u1, float v1, float u2,
                                   float v2, VORN_OUT(Vec3) grad_u, VORN_OUT(Vec3) grad_v) {
    grad_u = VORN_VEC3(0.0f, 0.0f, 0.0f);
    grad_v = VORN_VEC3(0.0f, 0.0f, 0.0f);
    const Vec3 e1 = p2 - p0;
    const Vec3 e2 = p1 - p0;
    const float a = dot3(e1, e1);
    const float c = dot3(e2, e2);
    const float f = dot3(e1, e2);
    const float det = a * c - f * f;
    if (VORN_ISFINITE(det) && det > 1e-20f) {
        const float au = ((u2 - u0) * c - (u1 - u0) * f) / det;
        const float bu = ((u1 - u0) * a - (u2 - u0) * f) / det;
        const float av = ((v2 - v0) * c - (v1 - v0) * f) / det;
        const float bv = ((v1 - v0) * a - (v2 - v0) * f) / det;
        grad_u = e1 * au + e2 * bu;
        grad_v = e1 * av + e2 * bv;
        return true;
    }
    return false;
}

#endif
