#version 460
// The device phases of the joint thermo-physiology solve over a resident
// Turbid domain (the element solve itself is the shared solver's):
//   3 the new static-physiology state of a converged solve, one invocation
//     per sample: the radiation state's values, with the sunlit fraction,
//     temperatures, An, gs and phi_f of the sample's owner's element from
//     the value rows;
//   4 what each owner absorbs of a domain pass, one invocation per owner:
//     its samples' faces summed in sample order (the text the host solve
//     sums with), so a pass reads back two doubles per owner.
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_shader_explicit_arithmetic_types_float64 : require

#include "common_subset.glsl"
#include "../../../core/physics/subset/joint_owner_longwave.glsl"

layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform Push {
    uint phase;
    uint elements;  // n
    uint owners;    // m
    uint samples;   // s
} pc;

// 26 rows of n floats (row r, element i at r n + i).
layout(std430, set = 0, binding = 0) readonly buffer Values { float value_rows[]; };
layout(std430, set = 0, binding = 1) readonly buffer Radiation { float radiation[]; };
layout(std430, set = 0, binding = 2) readonly buffer OwnerOffsets { uvec2 owner_offsets[]; };
// The element of each owner.
layout(std430, set = 0, binding = 3) readonly buffer OwnerElements { uint owner_elements[]; };
layout(std430, set = 0, binding = 4) writeonly buffer State { float state[]; };
layout(std430, set = 0, binding = 5) writeonly buffer Convergence { uint convergence[]; };
// TurbidLeafAreaSample records, 24 words each, the leaf-area weight at 8.
layout(std430, set = 0, binding = 6) readonly buffer Samples { uint sample_words[]; };
layout(std430, set = 0, binding = 7) readonly buffer Top { float traced_top[]; };
layout(std430, set = 0, binding = 8) readonly buffer Bottom { float traced_bottom[]; };
// Per owner, how far its leaves' back faces absorb (sidedness - 1).
layout(std430, set = 0, binding = 9) readonly buffer Back { float back[]; };
layout(std430, set = 0, binding = 10) writeonly buffer OwnerSums { dvec2 owner_sums[]; };

const uint kTemperature = 6u, kAn = 7u, kGs = 8u, kPhiF = 10u;

uint owner_start(uint o) { return owner_offsets[o].x; }

// The owner whose range [start(o), start(o + 1)) holds sample k; m when none.
uint owner_of(uint k) {
    uint lo = 0u, hi = pc.owners;
    while (lo < hi) {
        const uint mid = lo + (hi - lo) / 2u;
        if (owner_start(mid + 1u) <= k) lo = mid + 1u; else hi = mid;
    }
    return (lo < pc.owners && owner_start(lo) <= k) ? lo : pc.owners;
}

float row(uint r, uint e) { return value_rows[r * pc.elements + e]; }

void assemble(uint k) {
    const uint n = pc.samples;
    for (uint b = 0u; b < 32u; ++b) state[b * n + k] = radiation[b * n + k];
    convergence[k] = 3u;
    const uint o = owner_of(k);
    if (o >= pc.owners) return;
    const uint e = owner_elements[o];
    // Value rows: 7 sunlit fraction, 8/9 temperatures, 10/11 an, 12/13 gs,
    // 21/22 phi_f of the sunlit and the shaded part.
    state[k] = row(7u, e);
    state[(1u + kTemperature) * n + k] = row(8u, e);
    state[(16u + kTemperature) * n + k] = row(9u, e);
    state[(1u + kAn) * n + k] = row(10u, e);
    state[(16u + kAn) * n + k] = row(11u, e);
    state[(1u + kGs) * n + k] = row(12u, e);
    state[(16u + kGs) * n + k] = row(13u, e);
    state[(1u + kPhiF) * n + k] = row(21u, e);
    state[(16u + kPhiF) * n + k] = row(22u, e);
}

void sum_owner(uint o) {
    JointOwnerLongwave sum;
    sum.sum = 0.0lf;
    sum.weight = 0.0lf;
    for (uint s = owner_start(o); s < owner_start(o + 1u); ++s)
        add_joint_owner_longwave(sum, uintBitsToFloat(sample_words[24u * s + 8u]), traced_top[s], traced_bottom[s],
                                 back[o]);
    owner_sums[o] = dvec2(sum.sum, sum.weight);
}

void main() {
    const uint i = gl_GlobalInvocationID.x + gl_WorkGroupID.y * gl_NumWorkGroups.x * gl_WorkGroupSize.x;
    if (pc.phase == 3u) {
        if (i < pc.samples) assemble(i);
    } else if (pc.phase == 4u) {
        if (i < pc.owners) sum_owner(i);
    }
}
