// The bitangent of the local shading frame at a unit normal n, in the common
// subset of C++ and GLSL; the tangent is cross3(bitangent, n).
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

#endif
