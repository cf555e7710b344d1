#version 460
// Fluorescence finalisation, one invocation per element: the yield of the
// element or its material, and the absorbed energy and its fluorescing
// share at each selected band, by the band-absorption text the host and
// CUDA executors run.
#extension GL_GOOGLE_include_directive : require

#include "common_subset.glsl"
#include "../../../core/physics/subset/vector.glsl"
#include "../../../core/physics/subset/shading_frame.glsl"
#include "../../../core/physics/subset/pcg32.glsl"
#include "../../../core/physics/subset/photon_launch.glsl"
#include "../../../core/physics/subset/sif_orientation.glsl"
#include "../../../core/physics/subset/sif_assembly.glsl"

layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer B0 { float absorbed_top[]; };
layout(std430, set = 0, binding = 1) readonly buffer B1 { float absorbed_bottom[]; };
layout(std430, set = 0, binding = 2) readonly buffer B2 { float selected_top[]; };
layout(std430, set = 0, binding = 3) readonly buffer B3 { float selected_bottom[]; };
layout(std430, set = 0, binding = 4) readonly buffer B4 { uint partition_valid[]; };
layout(std430, set = 0, binding = 5) readonly buffer B5 { int material_ids[]; };
layout(std430, set = 0, binding = 6) readonly buffer B6 { float material_phi_f[]; };
layout(std430, set = 0, binding = 7) readonly buffer B7 { int selected_bands[]; };
layout(std430, set = 0, binding = 8) readonly buffer B8 { float element_phi_f[]; };
layout(std430, set = 0, binding = 9) writeonly buffer B9 { float out_phi_f[]; };
layout(std430, set = 0, binding = 10) writeonly buffer B10 { float out_top[]; };
layout(std430, set = 0, binding = 11) writeonly buffer B11 { float out_bottom[]; };
layout(std430, set = 0, binding = 12) writeonly buffer B12 { float out_partition[]; };

layout(push_constant) uniform Push {
    int n_elements;
    int n_bands;
    int n_selected;
    uint element_phi_f_given;
    uint selection_present;
} push;

void main() {
    // Work groups beyond the per-dimension limit continue along y.
    const uint e = gl_GlobalInvocationID.x + gl_GlobalInvocationID.y * gl_NumWorkGroups.x * 128u;
    if (e >= uint(push.n_elements)) return;
    float phi = 0.0;
    if (push.element_phi_f_given != 0u) {
        phi = element_phi_f[e];
    } else if (material_ids[e] >= 0) {
        phi = material_phi_f[material_ids[e]];
    }
    out_phi_f[e] = phi;
    const bool valid = push.selection_present != 0u && partition_valid[e] != 0u;
    for (int j = 0; j < push.n_selected; ++j) {
        const uint x = e * uint(push.n_bands) + uint(selected_bands[j]);
        const uint y = e * uint(push.n_selected) + uint(j);
        const SifBandAbsorption a = sif_band_absorption(absorbed_top[x], absorbed_bottom[x],
                                                        valid ? selected_top[x] : 0.0, valid ? selected_bottom[x] : 0.0,
                                                        valid);
        out_top[y] = a.top;
        out_bottom[y] = a.bottom;
        out_partition[y] = a.share;
    }
}
