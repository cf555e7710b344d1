#version 460
// The device half of the Turbid radiation stage over a resident domain.
// Mode 0 unpacks the domain's samples into the leaf transfer's per-sample
// tables: position and normal widened to four floats, the owner's transport
// medium and instance, and the owner's active-medium list repeated for every
// sample of the owner (owner-major, sample order), exactly as the host
// expansion lays them out. One invocation per sample. Every write is bounded
// by the length of the buffer bound to it, so a caller's short table cannot
// be written past.
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform Push {
    uint n;        // samples
    uint m;        // owners
    int n_bands;
    uint mode;
} pc;

// The domain's TurbidLeafAreaSample records, 24 words each: position at
// words 2 to 4, normal at 5 to 7.
layout(std430, set = 0, binding = 0) readonly buffer Samples { uint sample_words[]; };
// The domain's owner offsets (m + 1 u64; every count fits the low word).
layout(std430, set = 0, binding = 1) readonly buffer OwnerOffsets { uvec2 owner_offsets[]; };
layout(std430, set = 0, binding = 16) readonly buffer OwnerMedia { int owner_medium[]; };
layout(std430, set = 0, binding = 17) readonly buffer OwnerInstances { int owner_instance[]; };
layout(std430, set = 0, binding = 18) readonly buffer OwnerActiveOffsets { int owner_active_offsets[]; };
layout(std430, set = 0, binding = 19) readonly buffer OwnerActiveMedia { int owner_active_medium[]; };
layout(std430, set = 0, binding = 20) readonly buffer OwnerActiveInstances { int owner_active_instance[]; };
layout(std430, set = 0, binding = 21) writeonly buffer SamplePositions { vec4 sample_positions[]; };
layout(std430, set = 0, binding = 22) writeonly buffer SampleNormals { vec4 sample_normals[]; };
layout(std430, set = 0, binding = 23) writeonly buffer SampleMedia { int sample_medium[]; };
layout(std430, set = 0, binding = 24) writeonly buffer SampleInstances { int sample_instance[]; };
layout(std430, set = 0, binding = 25) writeonly buffer ActiveOffsets { int active_offsets[]; };
layout(std430, set = 0, binding = 26) writeonly buffer ActiveMedia { int active_medium[]; };
layout(std430, set = 0, binding = 27) writeonly buffer ActiveInstances { int active_instance[]; };

uint owner_start(uint o) { return owner_offsets[o].x; }

// The owner whose range [start(o), start(o + 1)) holds sample s; m when none.
uint owner_of(uint s) {
    uint lo = 0u, hi = pc.m;
    while (lo < hi) {
        const uint mid = lo + (hi - lo) / 2u;
        if (owner_start(mid + 1u) <= s) lo = mid + 1u; else hi = mid;
    }
    return (lo < pc.m && owner_start(lo) <= s) ? lo : pc.m;
}

uint list_length(uint o) { return uint(owner_active_offsets[o + 1u] - owner_active_offsets[o]); }

void unpack(uint s) {
    const uint o = owner_of(s);
    const uint w = 24u * s;
    if (uint(sample_positions.length()) > s)
        sample_positions[s] = vec4(uintBitsToFloat(sample_words[w + 2u]), uintBitsToFloat(sample_words[w + 3u]),
                                   uintBitsToFloat(sample_words[w + 4u]), 0.0);
    if (uint(sample_normals.length()) > s)
        sample_normals[s] = vec4(uintBitsToFloat(sample_words[w + 5u]), uintBitsToFloat(sample_words[w + 6u]),
                                 uintBitsToFloat(sample_words[w + 7u]), 0.0);
    // Where the owner's samples begin in the per-sample lists: every earlier
    // owner's samples times its list length. A sample outside every owner's
    // range sees no medium and has an empty list after all of them.
    uint base = 0u;
    for (uint q = 0u; q < o; ++q) base += (owner_start(q + 1u) - owner_start(q)) * list_length(q);
    const bool owned = o < pc.m;
    if (uint(sample_medium.length()) > s) sample_medium[s] = owned ? owner_medium[o] : -1;
    if (uint(sample_instance.length()) > s) sample_instance[s] = owned ? owner_instance[o] : -1;
    const uint length = owned ? list_length(o) : 0u;
    const uint first = owned ? base + (s - owner_start(o)) * length : base;
    // Offsets past the bound lists are cut to their end, so the transfer
    // never reads past them whatever the caller's expanded count.
    const uint cap = min(uint(active_medium.length()), uint(active_instance.length()));
    const uint bound = uint(active_offsets.length());
    if (s < bound) active_offsets[s] = int(min(first, cap));
    if (s + 1u == pc.n && pc.n < bound) active_offsets[pc.n] = int(min(first + length, cap));
    const uint source = owned ? uint(owner_active_offsets[o]) : 0u;
    for (uint j = 0u; j < length; ++j) {
        if (first + j < uint(active_medium.length())) active_medium[first + j] = owner_active_medium[source + j];
        if (first + j < uint(active_instance.length())) active_instance[first + j] = owner_active_instance[source + j];
    }
}

void main() {
    const uint i = gl_GlobalInvocationID.x + gl_WorkGroupID.y * gl_NumWorkGroups.x * gl_WorkGroupSize.x;
    if (pc.mode == 0u) {
        if (i < pc.n) unpack(i);
    }
}
