// What the shared optical hit and miss programs leave for the ray-generation
// programs: one 112-byte hit record per path (the "hits" path buffer), and
// the shadow ray's answer in payload word 0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::optix {

struct OpticalHitRecord {
    float t;
    float position[3];
    float shading_normal[3];
    float geometric_normal[3];
    float texcoord[2];
    std::int32_t material;
    std::int32_t instance;
    std::int32_t primitive;
    std::int32_t hit;        // 0 for a miss
    std::int32_t back_face;
    std::int32_t has_texcoord;
    float grad_u[3];  // world gradients of the texture coordinates, with has_texcoord
    float grad_v[3];
    float reserved[4];
};
static_assert(sizeof(OpticalHitRecord) == 112, "one path hit record is 112 bytes");
static_assert(offsetof(OpticalHitRecord, material) == 48 && offsetof(OpticalHitRecord, hit) == 60);

// Shadow rays: payload word 0 is 1 when something lies between the origin and t max.
inline constexpr unsigned kShadowOccluded = 1;
inline constexpr unsigned kShadowClear = 0;

// A medium boundary closer than this to the ray origin is the one the ray
// starts on, and the radiance ray passes it.
inline constexpr float kMediumBoundarySelfHit = 2e-4f;

}  // namespace vorn::optix
