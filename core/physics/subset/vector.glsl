// The 3-vector functions of the common subset of C++ and GLSL, with their
// order of operations fixed: GLSL's built-in dot, cross and normalize leave
// it to the implementation, and the host must get the same bits.
#ifndef VORN_SUBSET_VECTOR_GLSL
#define VORN_SUBSET_VECTOR_GLSL

VORN_FN float dot3(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

VORN_FN float length_squared3(Vec3 a) { return dot3(a, a); }

VORN_FN Vec3 cross3(Vec3 a, Vec3 b) {
    return VORN_VEC3(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}

// A zero vector stays zero (and non-finite input stays non-finite): callers
// that need a direction test the squared length of the result.
VORN_FN Vec3 normalize3(Vec3 a) {
    const float l = VORN_SQRT(dot3(a, a));
    if (l > 0.0f) return a * (1.0f / l);
    return a;
}

VORN_FN bool is_finite3(Vec3 a) { return VORN_ISFINITE(a.x) && VORN_ISFINITE(a.y) && VORN_ISFINITE(a.z); }

#endif
