// Leaf normals of turbid vegetation: drawn from a leaf-angle distribution,
// and the normal of the leaf a ray actually meets, which is weighted by the
// leaf's area projected along the ray. The normal is in the medium's frame,
// whose z axis is the world vertical.
#pragma once

#include <math.h>

#include "core/physics/hd.h"
#include "core/physics/leaf_angle.h"
#include "core/physics/pcg32.h"
#include "core/physics/shading_frame.h"
#include "core/physics/vec3.h"

namespace vorn::physics {

// Bound on the rejection loops; past it the vertical normal is used.
inline constexpr int kLeafSamplingTries = 64;

// Zenith angle of a leaf normal. Spherical leaves have a uniform cosine, the
// uniform distribution a uniform angle; the four cosine-shaped densities
// (2/pi)(1 + s cos(k theta)) are drawn by rejection from the uniform angle with
// acceptance (1 + s cos(k theta)) / 2, which accepts half the draws on average.
// An unknown type draws like erectophile leaves.
VORN_HD inline float sample_leaf_zenith(int type, Pcg32& rng) {
    if (type == kLeafSpherical) return acosf(rng.next_float());
    if (type == kLeafUniform) return rng.next_float() * (0.5f * kPi);
    float k = 2.0f, s = -1.0f;
    if (type == kLeafPlanophile) {
        s = 1.0f;
    } else if (type == kLeafPlagiophile) {
        k = 4.0f;
    } else if (type == kLeafExtremophile) {
        k = 4.0f;
        s = 1.0f;
    }
    for (int i = 0; i < kLeafSamplingTries; ++i) {
        const float theta = rng.next_float() * (0.5f * kPi);
        const float u = rng.next_float();
        if (u <= 0.5f * (1.0f + s * cosf(k * theta))) return theta;
    }
    return 0.0f;
}

// Unit leaf normal (upper hemisphere) with a uniform azimuth.
VORN_HD inline Vec3 sample_leaf_inclination(int type, Pcg32& rng) {
    const float theta = sample_leaf_zenith(type, rng);
    const float phi = 2.0f * kPi * rng.next_float();
    const float st = sinf(theta);
    return {st * cosf(phi), st * sinf(phi), cosf(theta)};
}

struct ProjectedLeafNormal {
    Vec3 normal;         // as drawn
    Vec3 facing_normal;  // turned against the ray
    bool flipped;        // the drawn normal pointed along the ray
};

// The leaf met by a ray along unit d: leaf normals are drawn from the
// distribution and kept with probability |n . d|, so the result has density
// proportional to f(n) |n . d|.
VORN_HD inline ProjectedLeafNormal sample_projected_leaf_normal(int type, Vec3 d, Pcg32& rng) {
    Vec3 n{0.0f, 0.0f, 1.0f};
    for (int i = 0; i < kLeafSamplingTries; ++i) {
        const Vec3 candidate = sample_leaf_inclination(type, rng);
        const float u = rng.next_float();
        if (fabsf(dot(candidate, d)) >= u) {
            n = candidate;
            break;
        }
    }
    const bool flipped = !(-dot(n, d) >= 0.0f);
    return {n, flipped ? -n : n, flipped};
}

}  // namespace vorn::physics
