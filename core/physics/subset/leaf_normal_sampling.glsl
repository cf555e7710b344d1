// Leaf normals of turbid vegetation in the common subset of C++ and GLSL:
// drawn from a leaf-angle distribution, and the normal of the leaf a ray
// actually meets, weighted by the leaf's area projected along the ray. The
// numbers come from a PCG32 stream (state, increment) of pcg32.glsl; the
// normal is in the medium's frame, whose z axis is the world vertical.
// Needs vector.glsl, pcg32.glsl and leaf_projection.glsl.
#ifndef VORN_SUBSET_LEAF_NORMAL_SAMPLING_GLSL
#define VORN_SUBSET_LEAF_NORMAL_SAMPLING_GLSL

// Bound on the rejection loops; past it the vertical normal is used.
VORN_CONST int32_t kLeafSamplingTries = 64;

// Zenith angle of a leaf normal. Spherical leaves have a uniform cosine, the
// uniform distribution a uniform angle; the four cosine-shaped densities
// (2/pi)(1 + s cos(k theta)) are drawn by rejection from the uniform angle with
// acceptance (1 + s cos(k theta)) / 2, which accepts half the draws on average.
// An unknown type draws like erectophile leaves.
VORN_FN float sample_leaf_zenith_from(int32_t type, VORN_INOUT(uint64_t) state, uint64_t increment) {
    if (type == kLeafSpherical) return VORN_ACOS(pcg32_next_float(state, increment));
    if (type == kLeafUniform) return pcg32_next_float(state, increment) * (0.5f * kPi);
    float k = 2.0f;
    float s = -1.0f;
    if (type == kLeafPlanophile) {
        s = 1.0f;
    } else if (type == kLeafPlagiophile) {
        k = 4.0f;
    } else if (type == kLeafExtremophile) {
        k = 4.0f;
        s = 1.0f;
    }
    for (int32_t i = 0; i < kLeafSamplingTries; ++i) {
        const float theta = pcg32_next_float(state, increment) * (0.5f * kPi);
        const float u = pcg32_next_float(state, increment);
        if (u <= 0.5f * (1.0f + s * VORN_COS(k * theta))) return theta;
    }
    return 0.0f;
}

// Unit leaf normal (upper hemisphere) with a uniform azimuth.
VORN_FN Vec3 sample_leaf_inclination_from(int32_t type, VORN_INOUT(uint64_t) state, uint64_t increment) {
    const float theta = sample_leaf_zenith_from(type, state, increment);
    const float phi = 2.0f * kPi * pcg32_next_float(state, increment);
    const float st = VORN_SIN(theta);
    return VORN_VEC3(st * VORN_COS(phi), st * VORN_SIN(phi), VORN_COS(theta));
}

struct ProjectedLeafNormal {
    Vec3 normal;         // as drawn
    Vec3 facing_normal;  // turned against the ray
    bool flipped;        // the drawn normal pointed along the ray
};

// The leaf met by a ray along unit d: leaf normals are drawn from the
// distribution and kept with probability |n . d|, so the result has density
// proportional to f(n) |n . d|.
VORN_FN ProjectedLeafNormal sample_projected_leaf_normal_from(int32_t type, Vec3 d, VORN_INOUT(uint64_t) state,
                                                              uint64_t increment) {
    Vec3 n = VORN_VEC3(0.0f, 0.0f, 1.0f);
    for (int32_t i = 0; i < kLeafSamplingTries; ++i) {
        const Vec3 candidate = sample_leaf_inclination_from(type, state, increment);
        const float u = pcg32_next_float(state, increment);
        if (VORN_FABS(dot3(candidate, d)) >= u) {
            n = candidate;
            break;
        }
    }
    ProjectedLeafNormal leaf;
    leaf.normal = n;
    leaf.flipped = !(-dot3(n, d) >= 0.0f);
    leaf.facing_normal = leaf.flipped ? n * -1.0f : n;
    return leaf;
}

#endif
