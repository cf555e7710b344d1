#version 460
// The leaf-area weighted moments of a Turbid state, one invocation per
// (owner, requested field) pair, owner-major: the host aggregation's own
// per-sample text (core/physics/subset/turbid_reduction.glsl), in double
// precision and sample order. The state is 32 slot-major blocks of n floats:
// 0 sunlit fraction, 1 + f and 16 + f the sunlit and shaded value of field
// f, 31 the leaf-area weight.
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_shader_explicit_arithmetic_types_float64 : require

#include "common_subset.glsl"
#include "../../../core/physics/subset/turbid_reduction.glsl"

layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer State { float state[]; };
layout(std430, set = 0, binding = 1) readonly buffer Convergence { uint convergence[]; };
layout(std430, set = 0, binding = 2) readonly buffer OwnerOffsets { uint64_t owner_offsets[]; };
layout(std430, set = 0, binding = 3) readonly buffer FieldCodes { uint field_codes[]; };

struct MomentsRecord {
    float leaf_area;
    float mean;
    float sunlit_mean;
    float shaded_mean;
    float second_moment;
    uint support;
    uint converged;  // samples whose sunlit and shaded parts both converged (word 3)
    float sunlit_fraction;
    // Taken from the double-precision sums: near-uniform values (leaf
    // temperatures) have a spread far below the float32 spacing of their
    // second moment, which the difference of the two float moments loses.
    float variance;
};
layout(std430, set = 0, binding = 4) writeonly buffer Records { MomentsRecord records[]; };

layout(push_constant) uniform Push {
    uint sample_count;
    uint owner_count;
    uint field_count;
    uint pad;
} push;

void main() {
    const uint r = gl_GlobalInvocationID.x + gl_WorkGroupID.y * gl_NumWorkGroups.x * gl_WorkGroupSize.x;
    if (push.field_count == 0u || r >= push.owner_count * push.field_count) return;
    const uint owner = r / push.field_count;
    const uint code = field_codes[r % push.field_count];
    const uint n = push.sample_count;
    const uint first = uint(owner_offsets[owner]);
    const uint end = uint(owner_offsets[owner + 1u]);
    double area = double(0.0);
    uint converged = 0u;
    for (uint s = first; s < end; ++s) {
        area = area + double(state[31u * n + s]);
        if (convergence[s] == 3u) ++converged;
    }
    TurbidMomentSums sums = zero_turbid_moment_sums();
    double p_sun = double(0.0);
    if (area > double(0.0)) {
        for (uint s = first; s < end; ++s) {
            const double l = turbid_leaf_area_share(state[31u * n + s], area);
            const float p = state[s];
            add_turbid_moment_sample(sums, l, p, state[(1u + code) * n + s], state[(16u + code) * n + s]);
            precise const double lit = l * double(p);
            p_sun = p_sun + lit;
        }
    }
    const TurbidMoments m = finish_turbid_moments(sums, p_sun);
    MomentsRecord record;
    record.leaf_area = float(area);
    record.mean = float(m.mean);
    record.sunlit_mean = float(m.sunlit_mean);
    record.shaded_mean = float(m.shaded_mean);
    record.second_moment = float(m.second_moment);
    record.support = end - first;
    record.converged = converged;
    record.sunlit_fraction = float(p_sun);
    record.variance = float(m.variance);
    records[r] = record;
}
