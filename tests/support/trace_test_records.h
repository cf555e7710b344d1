// Records shared by the trace test programs and the native tests that launch them.
#pragma once

#include <cstdint>

namespace vorn::test {

struct TraceTestHit {
    std::int32_t hit;
    float t;
    std::uint32_t primitive;
    std::uint32_t instance_index;
    std::uint32_t instance_id;
    float u, v;
    std::int32_t back_face;
    std::int32_t tag;
    float transform[12];
};

// The data behind a hit or miss record's header.
struct TraceTestHitData {
    std::int32_t tag;
    std::int32_t ignore;
    std::int32_t terminate;
    std::uint32_t any_hit_calls;
};

struct TraceTestParams {
    std::uint64_t handle;
    const float* rays;  // origin and direction, 6 floats per ray
    TraceTestHit* hits;
    std::uint32_t count;
    std::uint32_t ray_flags;
    std::uint32_t sbt_offset;
    std::uint32_t miss_index;
};

// What the backward stand-in program stores per launch index.
struct BackwardTestOutput {
    unsigned char hit[112];  // the shared radiance programs' hit record
    std::uint32_t occluded;  // the shadow ray's payload word
};

// What the stand-in energy-balance and microwave programs store per launch
// index: the material of the hit record's mesh, or the miss record's data.
struct ClosedTableProbe {
    std::int32_t hit;
    std::int32_t material;
    float miss_data[3];
};

}  // namespace vorn::test
