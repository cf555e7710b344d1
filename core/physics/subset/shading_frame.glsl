// The local shading frame in the common subset of C++ and GLSL: the
// bitangent at a unit normal n (the tangent is cross3(bitangent, n)) and the
// small functions of local directions the surface models share. Local +z is
// the side of the frame's normal.
#ifndef VORN_SUBSET_SHADING_FRAME_GLSL
#define VORN_SUBSET_SHADING_FRAME_GLSL

VORN_FN Vec3 shading_frame_bitangent(Vec3 n) {
    if (VORN_FABS(n.x) > VORN_FABS(n.y)) {
        const float inv = 1.0f / VORN_SQRT(n.x * n.x + n.z * n.z);
        return VORN_VEC3(n.z * inv, 0.0f, -n.x * inv);
    }
    const float inv = 1.0f / VORN_SQRT(n.y * n.y + n.z * n.z);
    return VORN_VEC3(0.0f, n.z * inv, -n.y * inv);
}

// Cosine-weighted direction on the upper hemisphere from two uniform numbers.
VORN_FN Vec3 cosine_hemisphere_sample(float a, float b) {
    const float r = VORN_SQRT(a);
    const float phi = 2.0f * kPi * b;
    const float x = r * VORN_COS(phi);
    const float y = r * VORN_SIN(phi);
    return VORN_VEC3(x, y, VORN_SQRT(VORN_FMAX(0.0f, 1.0f - x * x - y * y)));
}

// Angles of a local unit vector; the azimuth is taken as 0 at the pole.
VORN_FN float sin_theta(Vec3 v) { return VORN_SQRT(VORN_FMAX(0.0f, 1.0f - v.z * v.z)); }
VORN_FN float tan_theta(Vec3 v) { return VORN_FABS(v.z) < 1e-6f ? 0.0f : sin_theta(v) / v.z; }
VORN_FN float cos_phi(Vec3 v) {
    const float s = sin_theta(v);
    return s < 1e-6f ? 1.0f : v.x / s;
}
VORN_FN float sin_phi(Vec3 v) {
    const float s = sin_theta(v);
    return s < 1e-6f ? 0.0f : v.y / s;
}

#endif
