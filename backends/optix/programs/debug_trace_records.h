// Launch parameters and hit records of the closest-hit debug query.
#pragma once

#include <cstdint>

namespace vorn::optix {

// One ray's closest hit, as the trace result columns hold it.
struct DebugTraceHit {
    float t;
    std::int32_t instance;
    std::int32_t primitive;
    std::int32_t global_primitive;
    std::int32_t hit;
    std::int32_t back_face;
    float normal[3];
    float geometric_normal[3];
    std::int32_t material;
};

struct DebugTraceParams {
    std::uint64_t handle;
    const float* origins;     // 3 per ray
    const float* directions;  // 3 per ray
    DebugTraceHit* hits;
    const std::int32_t* primitive_offsets;  // first global primitive of each instance
    std::uint32_t count;
    float t_min;
    float t_max;
    std::uint32_t pad;
};

}  // namespace vorn::optix
