// Where a ray leaving a surface starts, in the common subset of C++ and GLSL:
// off the surface towards the side it leaves to, by a few float steps that
// scale with each coordinate. Needs vector.glsl.
#ifndef VORN_SUBSET_RAY_OFFSET_GLSL
#define VORN_SUBSET_RAY_OFFSET_GLSL

// One coordinate p moved along the normal's component n: by a fixed amount
// near zero, else by steps in the float's bit pattern, the same relative
// offset at every magnitude.
VORN_FN float offset_ray_coordinate(float p, float n) {
    if (VORN_FABS(p) < 1.0f / 32.0f) return p + n * (1.0f / 65536.0f);
    const int32_t k = int32_t(256.0f * n);
    const int32_t bits = VORN_FLOAT_BITS(p);
    return VORN_BITS_FLOAT(p >= 0.0f ? bits + k : bits - k);
}

VORN_FN Vec3 offset_ray_origin(Vec3 position, Vec3 normal, Vec3 direction) {
    const float nd = dot3(normal, direction);
    const Vec3 side = (nd < 0.0f || VORN_ISNAN(nd)) ? normal * -1.0f : normal;
    return VORN_VEC3(offset_ray_coordinate(position.x, side.x), offset_ray_coordinate(position.y, side.y),
                     offset_ray_coordinate(position.z, side.z));
}

#endif
