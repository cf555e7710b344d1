// Sampling of scene elements (world triangles) in the common subset of C++
// and GLSL: the start state of sample i of element u, a uniform point on a
// triangle and a cosine-weighted direction about a face normal. Needs
// subset/splitmix64.glsl before it (element_sampling.h includes its header).
#ifndef VORN_SUBSET_ELEMENT_SAMPLING_GLSL
#define VORN_SUBSET_ELEMENT_SAMPLING_GLSL

// The PCG32 start value of sample i of element u. The pair is hashed
// (SplitMix64's finaliser): with starts that differ by a fixed stride, the
// same draw of neighbouring elements comes out correlated, and element
// estimates then err together. The stream is sequence 1.
VORN_FN uint64_t element_sample_seed(int64_t u, int32_t i) {
    uint64_t z = (uint64_t(u) << 32u) ^ uint64_t(uint32_t(i));
    return splitmix64_mix(z + 0x9e3779b97f4a7c15ul);
}

// Uniform point on the triangle (a, b, c) from two uniform numbers.
VORN_FN Vec3 triangle_point(Vec3 a, Vec3 b, Vec3 c, float u1, float u2) {
    if (u1 + u2 > 1.0f) {
        u1 = 1.0f - u1;
        u2 = 1.0f - u2;
    }
    const float w = 1.0f - u1 - u2;
    return VORN_VEC3(w * a.x + u1 * b.x + u2 * c.x, w * a.y + u1 * b.y + u2 * c.y, w * a.z + u1 * b.z + u2 * c.z);
}

// Cosine-weighted direction about the unit normal n from two uniform numbers
// (u3 sets the azimuth, u4 the radius on the unit disc): pdf cos(theta) / pi.
VORN_FN Vec3 cosine_hemisphere_direction(Vec3 n, float u3, float u4) {
    const float phi = 6.2831855f * u3;
    const float r = VORN_SQRT(u4);
    const float x = r * VORN_COS(phi);
    const float y = r * VORN_SIN(phi);
    const float z = VORN_SQRT(VORN_FMAX(0.0f, 1.0f - x * x - y * y));
    Vec3 e;
    if (VORN_FABS(n.x) > VORN_FABS(n.y)) {
        const float inv = 1.0f / VORN_SQRT(n.x * n.x + n.z * n.z);
        e = VORN_VEC3(n.z * inv, 0.0f, -n.x * inv);
    } else {
        const float inv = 1.0f / VORN_SQRT(n.y * n.y + n.z * n.z);
        e = VORN_VEC3(0.0f, n.z * inv, -n.y * inv);
    }
    const Vec3 f = cross3(e, n);
    return VORN_VEC3(x * f.x + y * e.x + z * n.x, x * f.y + y * e.y + z * n.y, x * f.z + y * e.z + z * n.z);
}

#endif
