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
    std::uint32_t mode;  // kCollectBoundaries: the record heads a BoundaryCollection
    float reserved[3];
};
static_assert(sizeof(OpticalHitRecord) == 112, "one path hit record is 112 bytes");
static_assert(offsetof(OpticalHitRecord, material) == 48 && offsetof(OpticalHitRecord, hit) == 60);

// A radiance ray whose record carries this mode lists every medium boundary
// it crosses (its any-hit program ignores every candidate) instead of
// stopping at the first surface; the record heads a BoundaryCollection.
inline constexpr std::uint32_t kCollectBoundaries = 0x4c4c4f43u;

struct BoundaryCrossingEntry {
    std::int32_t instance;
    std::int32_t medium;
    float t;
    std::int32_t leaving;  // the ray leaves the medium's region here (crossing_leaves_region)
};

inline constexpr int kMaxCollectedCrossings = 128;

// The crossings of one collecting ray, each instance once at its nearest
// crossing. The miss program clears the head when the ray ends.
struct BoundaryCollection {
    OpticalHitRecord head;
    std::int32_t skip;      // instance left out, -1 for none
    std::int32_t capacity;  // at most kMaxCollectedCrossings
    std::int32_t count;
    std::int32_t overflow;  // more instances crossed than the capacity
    BoundaryCrossingEntry entry[kMaxCollectedCrossings];
};

// Shadow rays: payload word 0 is 1 when something lies between the origin and t max.
inline constexpr unsigned kShadowOccluded = 1;
inline constexpr unsigned kShadowClear = 0;

// A medium boundary closer than this to the ray origin is the one the ray
// starts on, and the radiance ray passes it.
inline constexpr float kMediumBoundarySelfHit = 2e-4f;

}  // namespace vorn::optix
