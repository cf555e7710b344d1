#version 460
// Fluorescence source fields from leaf samples in four phases: 0 adds each
// sample's source into the cell, orientation-bin and joint sums of its
// instance (the cell and bin texts the host and CUDA executors run); 1 and
// 2 turn the spatial and orientation sums into means, an empty bin taking
// its instance's mean; 3 does the same for the joint fields, an empty joint
// bin taking orientation + spatial - instance mean (never below 0) and the
// instance's mean direct source. The sums are taken in no fixed order.
#extension GL_GOOGLE_include_directive : require

#include "common_subset.glsl"
#include "../../../core/physics/subset/vector.glsl"
#include "../../../core/physics/subset/shading_frame.glsl"
#include "../../../core/physics/subset/pcg32.glsl"
#include "../../../core/physics/subset/photon_launch.glsl"
#include "../../../core/physics/subset/sif_orientation.glsl"
#include "../../../core/physics/subset/sif_assembly.glsl"

layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer B0 { float positions[]; };
layout(std430, set = 0, binding = 1) readonly buffer B1 { float normals[]; };
layout(std430, set = 0, binding = 2) readonly buffer B2 { int instance_ids[]; };
layout(std430, set = 0, binding = 3) readonly buffer B3 { int grid_dims[]; };
layout(std430, set = 0, binding = 4) readonly buffer B4 { float source[]; };
layout(std430, set = 0, binding = 5) readonly buffer B5 { float direct_source[]; };
layout(std430, set = 0, binding = 6) readonly buffer B6 { float bounds_min[]; };
layout(std430, set = 0, binding = 7) readonly buffer B7 { float bounds_max[]; };
// Float sums as their bits, added by compare-and-swap.
layout(std430, set = 0, binding = 8) buffer B8 { uint spatial[]; };
layout(std430, set = 0, binding = 9) buffer B9 { uint orientation[]; };
layout(std430, set = 0, binding = 10) buffer B10 { uint joint[]; };
layout(std430, set = 0, binding = 11) buffer B11 { uint direct_joint[]; };
layout(std430, set = 0, binding = 12) buffer B12 { uint instance_source[]; };
layout(std430, set = 0, binding = 13) buffer B13 { uint instance_direct[]; };
layout(std430, set = 0, binding = 14) buffer B14 { uint spatial_counts[]; };
layout(std430, set = 0, binding = 15) buffer B15 { uint orientation_counts[]; };
layout(std430, set = 0, binding = 16) buffer B16 { uint joint_counts[]; };
layout(std430, set = 0, binding = 17) buffer B17 { uint instance_counts[]; };

layout(push_constant) uniform Push {
    int phase;
    int n_instances;
    int n_samples;
    int n_bands;
    int cell_stride;
    int theta_bins;
    int phi_bins;
} push;

#define VORN_ADD_FLOAT(sums, at, value)                                                  \
    {                                                                                    \
        uint seen = sums[at];                                                            \
        for (;;) {                                                                       \
            const uint want = floatBitsToUint(uintBitsToFloat(seen) + (value));          \
            const uint was = atomicCompSwap(sums[at], seen, want);                       \
            if (was == seen) break;                                                      \
            seen = was;                                                                  \
        }                                                                                \
    }

Vec3 row3(uint r, uint which) {
    if (which == 0u) return vec3(positions[3u * r], positions[3u * r + 1u], positions[3u * r + 2u]);
    if (which == 1u) return vec3(normals[3u * r], normals[3u * r + 1u], normals[3u * r + 2u]);
    if (which == 2u) return vec3(bounds_min[3u * r], bounds_min[3u * r + 1u], bounds_min[3u * r + 2u]);
    return vec3(bounds_max[3u * r], bounds_max[3u * r + 1u], bounds_max[3u * r + 2u]);
}

// The mean of an instance's accepted samples in one band; 0 without any.
float instance_mean(bool direct, uint i, uint b) {
    const uint B = uint(push.n_bands);
    const float sum = uintBitsToFloat(direct ? instance_direct[i * B + b] : instance_source[i * B + b]);
    return instance_counts[i] != 0u ? sum / float(instance_counts[i]) : 0.0;
}

void accumulate(uint k) {
    const uint i = uint(instance_ids[k]);
    const int nx = grid_dims[3u * i], ny = grid_dims[3u * i + 1u], nz = grid_dims[3u * i + 2u];
    const int cell = sif_sample_cell(row3(k, 0u), row3(i, 2u), row3(i, 3u), nx, ny, nz);
    const int bin = sif_sample_orientation_bin(row3(k, 1u), push.theta_bins, push.phi_bins);
    if (cell < 0 || cell >= nx * ny * nz || bin < 0) return;
    const uint C = uint(push.cell_stride), O = uint(push.theta_bins * push.phi_bins), B = uint(push.n_bands);
    const uint S = uint(push.n_samples);
    const uint c = i * C + uint(cell), o = i * O + uint(bin), j = (i * C + uint(cell)) * O + uint(bin);
    atomicAdd(spatial_counts[c], 1u);
    atomicAdd(orientation_counts[o], 1u);
    atomicAdd(joint_counts[j], 1u);
    atomicAdd(instance_counts[i], 1u);
    for (uint b = 0u; b < B; ++b) {
        const float v = source[b * S + k];
        const float d = direct_source[b * S + k];
        VORN_ADD_FLOAT(spatial, c * B + b, v)
        VORN_ADD_FLOAT(orientation, o * B + b, v)
        VORN_ADD_FLOAT(joint, j * B + b, v)
        VORN_ADD_FLOAT(instance_source, i * B + b, v)
        VORN_ADD_FLOAT(direct_joint, j * B + b, d)
        VORN_ADD_FLOAT(instance_direct, i * B + b, d)
    }
}

void main() {
    const uint t = gl_GlobalInvocationID.x + gl_GlobalInvocationID.y * gl_NumWorkGroups.x * 128u;
    const uint I = uint(push.n_instances), C = uint(push.cell_stride), B = uint(push.n_bands);
    const uint O = uint(push.theta_bins * push.phi_bins);
    if (push.phase == 0) {
        if (t < uint(push.n_samples)) accumulate(t);
    } else if (push.phase == 1) {
        if (t >= I * C * B) return;
        const uint b = t % B, row = t / B, n = spatial_counts[row];
        spatial[t] = floatBitsToUint(n != 0u ? uintBitsToFloat(spatial[t]) / float(n) : instance_mean(false, row / C, b));
    } else if (push.phase == 2) {
        if (t >= I * O * B) return;
        const uint b = t % B, row = t / B, n = orientation_counts[row];
        orientation[t] =
            floatBitsToUint(n != 0u ? uintBitsToFloat(orientation[t]) / float(n) : instance_mean(false, row / O, b));
    } else {
        if (t >= I * C * O * B) return;
        const uint b = t % B, row = t / B, bin = row % O, cell = (row / O) % C, i = row / (O * C);
        const uint n = joint_counts[row];
        if (n != 0u) {
            joint[t] = floatBitsToUint(uintBitsToFloat(joint[t]) / float(n));
            direct_joint[t] = floatBitsToUint(uintBitsToFloat(direct_joint[t]) / float(n));
            return;
        }
        const float mean = instance_mean(false, i, b);
        const float s = uintBitsToFloat(spatial[(i * C + cell) * B + b]);
        const float o = uintBitsToFloat(orientation[(i * O + bin) * B + b]);
        joint[t] = floatBitsToUint(max(0.0, o + s - mean));
        direct_joint[t] = floatBitsToUint(instance_mean(true, i, b));
    }
}
