#version 460
// The device half of the Turbid radiation stage over a resident domain.
// Mode 0 unpacks the domain's samples into the leaf transfer's per-sample
// tables: position and normal widened to four floats, the owner's transport
// medium and instance, and the owner's active-medium list repeated for every
// sample of the owner (owner-major, sample order), exactly as the host
// expansion lays them out. One invocation per sample. Every write is bounded
// by the length of the buffer bound to it, so a caller's short table cannot
// be written past.
// Mode 1 assembles each sample's radiation state and both spectra from the
// transfer's outputs, the text the host assembly runs; mode 2 reduces them
// per owner and band, one invocation per pair.
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_shader_explicit_arithmetic_types_float64 : require

#include "common_subset.glsl"
#include "../../../core/physics/subset/turbid_reduction.glsl"
#include "../../../core/physics/subset/turbid_radiation_sample.glsl"
#define VORN_I32 int
#define VORN_U32 uint
#include "turbid_stage_records.glsl"

layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform Push { TurbidRadiationPushConstants pc; };

// The domain's TurbidLeafAreaSample records, 24 words each: position at
// words 2 to 4, normal at 5 to 7, the leaf-area weight at 8.
layout(std430, set = 0, binding = 0) readonly buffer Samples { uint sample_words[]; };
// The domain's owner offsets (m + 1 u64; every count fits the low word).
layout(std430, set = 0, binding = 1) readonly buffer OwnerOffsets { uvec2 owner_offsets[]; };
// The transfer's outputs: per face its irradiance and direct part (band b
// of sample s at b n + s) and the sunlit probability per sample.
layout(std430, set = 0, binding = 2) readonly buffer Top { float traced_top[]; };
layout(std430, set = 0, binding = 3) readonly buffer Bottom { float traced_bottom[]; };
layout(std430, set = 0, binding = 4) readonly buffer DirectTop { float traced_direct_top[]; };
layout(std430, set = 0, binding = 5) readonly buffer DirectBottom { float traced_direct_bottom[]; };
layout(std430, set = 0, binding = 6) readonly buffer Sunlit { float traced_sunlit[]; };
layout(std430, set = 0, binding = 10) readonly buffer Wavelengths { float wavelengths[]; };
// The new state (32 slot-major blocks of n floats), one convergence word per
// sample, and the spectra: plane k (0 both faces, 1 top, 2 bottom) of a
// sunlit (13) and a shaded (14) leaf, sample s and band b at
// (k n + s) bands + b.
layout(std430, set = 0, binding = 11) buffer State { float state[]; };
layout(std430, set = 0, binding = 12) writeonly buffer Convergence { uint convergence[]; };
layout(std430, set = 0, binding = 13) buffer DirectSpectrum { float direct_spectrum[]; };
layout(std430, set = 0, binding = 14) buffer DiffuseSpectrum { float diffuse_spectrum[]; };
layout(std430, set = 0, binding = 15) writeonly buffer Aggregates { TurbidRadiationAggregate aggregates[]; };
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
// The owners' absorption-driver fraction per band (owner o, band b at o bands + b).
layout(std430, set = 0, binding = 28) readonly buffer DriverFraction { float driver_fraction[]; };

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

// State slots of field f: sunlit 1 + f, shaded 16 + f (field codes:
// absorbed_sw_top 0, absorbed_sw_bottom 1, absorbed_sw_direct 2, apar 3,
// apar_total 14).
void put_field(uint f, uint s, float sunlit, float shaded) {
    state[(1u + f) * pc.n + s] = sunlit;
    state[(16u + f) * pc.n + s] = shaded;
}

void assemble(uint s) {
    const uint o = owner_of(s);
    const uint n = pc.n, bands = pc.bands;
    const float p = turbid_sunlit_fraction(traced_sunlit[s]);
    TurbidRadiationSampleSums sums = zero_turbid_radiation_sample_sums();
    for (uint b = 0u; b < bands; ++b) {
        const uint at = b * n + s;
        // A sample outside every owner's range has no driver: its APAR is 0.
        const float driver = o < pc.m ? driver_fraction[o * bands + b] : 0.0;
        const TurbidRadiationBranches x =
            add_turbid_radiation_band(sums, p, traced_top[at], traced_bottom[at], traced_direct_top[at],
                                      traced_direct_bottom[at], wavelengths[b], driver);
        const uint plane = n * bands, k = s * bands + b;
        direct_spectrum[k] = x.sunlit_total;
        direct_spectrum[plane + k] = x.sunlit_top;
        direct_spectrum[2u * plane + k] = x.sunlit_bottom;
        diffuse_spectrum[k] = x.shaded_total;
        diffuse_spectrum[plane + k] = x.shaded_top;
        diffuse_spectrum[2u * plane + k] = x.shaded_bottom;
    }
    state[s] = p;
    put_field(0u, s, float(sums.top_sunlit), float(sums.top_shaded));
    put_field(1u, s, float(sums.bottom_sunlit), float(sums.bottom_shaded));
    put_field(2u, s, float(sums.bottom_sunlit + sums.top_sunlit), float(sums.bottom_shaded + sums.top_shaded));
    put_field(3u, s, float(sums.apar_sunlit), float(sums.apar_shaded));
    put_field(14u, s, float(sums.total_sunlit), float(sums.total_shaded));
    state[31u * n + s] = uintBitsToFloat(sample_words[24u * s + 8u]);
    convergence[s] = 3u;  // both sides: a radiation state is not iterated
}

// Owner o's means of band b over its samples in order, its leaf area summed
// first; an owner without samples gets zeros.
void reduce(uint t) {
    const uint bands = pc.bands, n = pc.n;
    const uint o = t / bands, b = t % bands;
    const uint first = owner_start(o), end = owner_start(o + 1u);
    double area = double(0.0);
    for (uint s = first; s < end; ++s) area = area + double(state[31u * n + s]);
    TurbidRadiationBandMeans means = zero_turbid_radiation_band_means();
    if (end > first) {
        for (uint s = first; s < end; ++s)
            add_turbid_radiation_band_sample(means, turbid_leaf_area_share(state[31u * n + s], area), state[s],
                                             direct_spectrum[s * bands + b], diffuse_spectrum[s * bands + b]);
    }
    TurbidRadiationAggregate r;
    r.leaf_area = area;
    r.p_sun = means.p_sun;
    r.absorbed_sw_direct = means.sunlit;
    r.absorbed_sw_diffuse = means.shaded;
    r.absorbed_sw_expected = means.expected;
    r.support = end - first;
    r.reserved = 0u;
    aggregates[t] = r;
}

void main() {
    const uint i = gl_GlobalInvocationID.x + gl_WorkGroupID.y * gl_NumWorkGroups.x * gl_WorkGroupSize.x;
    if (pc.mode == 0u) {
        if (i < pc.n) unpack(i);
    } else if (pc.mode == 1u) {
        if (i < pc.n) assemble(i);
    } else if (pc.mode == 2u) {
        if (i < pc.m * pc.bands) reduce(i);
    }
}
