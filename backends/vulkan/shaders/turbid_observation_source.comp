#version 460
// The thermal or fluorescence source of a Turbid field, per cell,
// orientation bin and band: the leaf-area weighted mean over the cell's
// samples in the bin of what each emits from its front and back face (the
// per-sample text the host build runs, in double). The host clears both
// source buffers, then records mode 0 and mode 1 at levels 9 down to 0.
//   0 one invocation per (owner, bin, band) takes the owner's samples in
//     pool order, as the host does, and adds each matching sample's
//     emission times its weight into every cell on its way from its leaf to
//     the root;
//   1 the cells of depth `level` (at level 9 also those of depth 10) divide
//     their sums by the bin's weight; a bin without weight holds 0.
// A thermal source keeps its sums' lost low parts in the back buffer while
// it adds (its back face is its front), so the sums stay within float
// rounding however many samples a cell holds.
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_shader_explicit_arithmetic_types_float64 : require

#include "common_subset.glsl"
#include "../../../core/physics/subset/turbid_field_octree.glsl"
#include "../../../core/physics/subset/turbid_field_values.glsl"
#include "turbid_field_records.glsl"

layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform Push {
    uint mode;
    uint kind;           // 1 thermal, 2 fluorescence
    uint samples;        // S
    uint cells_used;     // U
    uint bands;          // B
    uint excitations;    // E
    uint level;          // mode 1
    float yield_override;  // below 0: the state's phi_f
} pc;

layout(std430, set = 0, binding = 0) readonly buffer Samples { uint sample_words[]; };
layout(std430, set = 0, binding = 1) readonly buffer State { float state[]; };
// Three planes (both faces, top, bottom) of samples x excitation bands.
layout(std430, set = 0, binding = 2) readonly buffer DirectSpectrum { float direct_spectrum[]; };
layout(std430, set = 0, binding = 3) readonly buffer DiffuseSpectrum { float diffuse_spectrum[]; };
layout(std430, set = 0, binding = 4) readonly buffer OwnerOffsets { uvec2 owner_offsets[]; };
layout(std430, set = 0, binding = 5) readonly buffer Cells { FieldCell cells[]; };
layout(std430, set = 0, binding = 6) readonly buffer Bounds { FieldBounds bounds[]; };
layout(std430, set = 0, binding = 7) readonly buffer Bins { FieldBin bins[]; };
layout(std430, set = 0, binding = 8) readonly buffer Wavelengths { float wavelengths[]; };
// Thermal: the emissivity per band; fluorescence: the forward matrix
// [emission band][excitation band].
layout(std430, set = 0, binding = 9) readonly buffer FirstTable { float first_table[]; };
// Fluorescence: the backward matrix, as the forward one.
layout(std430, set = 0, binding = 10) readonly buffer SecondTable { float second_table[]; };
// Per (cell, bin, band) at (cell * 32 + bin) * B + band.
layout(std430, set = 0, binding = 11) buffer Front { float front[]; };
layout(std430, set = 0, binding = 12) buffer Back { float back[]; };

const uint kTemperature = 6u, kPhiF = 10u, kLevels = 10u;

uint start_key(FieldCell c) { return c.path_low << (3u * (kLevels - c.depth)); }

// The leaf of owner o's tree holding depth-10 code k: of the owner's cells
// (depth first, so ordered by the first code they hold and, where several
// begin together, by depth), the last one beginning at or before k.
uint leaf_of(uint first, uint end, uint k) {
    uint lo = first, hi = end;
    while (lo < hi) {
        const uint mid = lo + (hi - lo) / 2u;
        if (start_key(cells[mid]) <= k) lo = mid + 1u; else hi = mid;
    }
    return lo > first ? lo - 1u : first;
}

// Adds v to a thermal sum with its compensation (Kahan), or to a plain one.
void add_compensated(uint j, float v) {
    precise const float y = v - back[j];
    precise const float t = front[j] + y;
    back[j] = (t - front[j]) - y;
    front[j] = t;
}

void accumulate(uint item) {
    const uint bands = pc.bands;
    const uint band = item % bands, bin = (item / bands) % 32u, o = item / (32u * bands);
    if (o >= uint(bounds.length())) return;
    const FieldBounds box = bounds[o];
    const uint first = uint(box.first_cell), end = uint(box.end_cell);
    if (end <= first) return;
    const vec3 lo = vec3(box.min_x, box.min_y, box.min_z), hi = vec3(box.max_x, box.max_y, box.max_z);
    const uint n = pc.samples, e = pc.excitations, plane = n * e;
    const bool thermal = pc.kind == 1u;
    for (uint s = owner_offsets[o].x; s < owner_offsets[o + 1u].x; ++s) {
        const uint w = 24u * s;
        if (turbid_orientation_bin(double(uintBitsToFloat(sample_words[w + 5u])),
                                   double(uintBitsToFloat(sample_words[w + 6u])),
                                   double(uintBitsToFloat(sample_words[w + 7u]))) != int(bin))
            continue;
        const double weight = double(uintBitsToFloat(sample_words[w + 8u]));
        const double p = double(state[s]);
        double f_front = 0.0lf, f_back = 0.0lf;
        if (thermal) {
            f_front = turbid_thermal_sample_emission(double(wavelengths[band]), double(state[(1u + kTemperature) * n + s]),
                                                     double(state[(16u + kTemperature) * n + s]), p,
                                                     double(first_table[band]));
        } else {
            const double yield_sunlit = pc.yield_override >= 0.0 ? double(pc.yield_override)
                                                                 : double(state[(1u + kPhiF) * n + s]);
            const double yield_shaded = pc.yield_override >= 0.0 ? double(pc.yield_override)
                                                                 : double(state[(16u + kPhiF) * n + s]);
            const double g = p * yield_sunlit, f = (1.0lf - p) * yield_shaded;
            TurbidSifFaces faces;
            faces.front = 0.0lf;
            faces.back = 0.0lf;
            for (uint k = 0u; k < e; ++k) {
                const uint x = s * e + k;
                add_turbid_sif_band(faces, direct_spectrum[plane + x], direct_spectrum[2u * plane + x],
                                    diffuse_spectrum[plane + x], diffuse_spectrum[2u * plane + x],
                                    first_table[band * e + k], second_table[band * e + k], g, f);
            }
            f_front = faces.front;
            f_back = faces.back;
        }
        const vec3 position = vec3(uintBitsToFloat(sample_words[w + 2u]), uintBitsToFloat(sample_words[w + 3u]),
                                   uintBitsToFloat(sample_words[w + 4u]));
        const uint code = uint(turbid_field_morton_code(position, lo, hi, kLevels));
        uint c = leaf_of(first, end, code);
        for (uint step = 0u; step < kTurbidFieldMaxChainCells; ++step) {
            const uint j = (c * 32u + bin) * bands + band;
            if (thermal) {
                add_compensated(j, float(f_front * weight));
            } else {
                front[j] += float(f_front * weight);
                back[j] += float(f_back * weight);
            }
            const int parent = cells[c].parent_index;
            if (parent < 0) break;
            c = uint(parent);
        }
    }
}

void finish(uint t) {
    const uint bands = pc.bands;
    const uint c = t / (32u * bands), bin = (t / bands) % 32u;
    const uint depth = cells[c].depth;
    if (depth != pc.level && !(pc.level == kLevels - 1u && depth == kLevels)) return;
    const float weight = bins[c * 32u + bin].weight;
    if (!(weight > 0.0)) {
        front[t] = 0.0;
        back[t] = 0.0;
        return;
    }
    const float sum = pc.kind == 1u ? front[t] - back[t] : front[t];
    front[t] = float(double(sum) / double(weight));
    back[t] = pc.kind == 1u ? front[t] : float(double(back[t]) / double(weight));
}

void main() {
    const uint i = gl_GlobalInvocationID.x + gl_WorkGroupID.y * gl_NumWorkGroups.x * gl_WorkGroupSize.x;
    if (i >= pc.cells_used * 32u * pc.bands) return;
    if (pc.mode == 0u) accumulate(i);
    else if (pc.mode == 1u) finish(i);
}
