#version 460
// Fluorescence leaving both faces of mesh leaves, one invocation per
// (element, emission band): the face-source text the host and CUDA
// executors run, over the element's absorbed PAR and its material's
// forward and backward matrices.
#extension GL_GOOGLE_include_directive : require

#include "common_subset.glsl"
#include "../../../core/physics/subset/vector.glsl"
#include "../../../core/physics/subset/shading_frame.glsl"
#include "../../../core/physics/subset/pcg32.glsl"
#include "../../../core/physics/subset/photon_launch.glsl"
#include "../../../core/physics/subset/sif_orientation.glsl"
#include "../../../core/physics/subset/sif_assembly.glsl"

layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer B0 { int material_slots[]; };
layout(std430, set = 0, binding = 1) readonly buffer B1 { float phi_f[]; };
layout(std430, set = 0, binding = 2) readonly buffer B2 { float apar_top[]; };
layout(std430, set = 0, binding = 3) readonly buffer B3 { float apar_bottom[]; };
layout(std430, set = 0, binding = 4) readonly buffer B4 { float forward_matrices[]; };
layout(std430, set = 0, binding = 5) readonly buffer B5 { float backward_matrices[]; };
layout(std430, set = 0, binding = 6) writeonly buffer B6 { float normal_source[]; };
layout(std430, set = 0, binding = 7) writeonly buffer B7 { float reverse_source[]; };

layout(push_constant) uniform Push {
    int n_elements;
    int n_materials;
    int n_excitation;
    int n_emission;
} push;

void main() {
    const uint t = gl_GlobalInvocationID.x + gl_GlobalInvocationID.y * gl_NumWorkGroups.x * 128u;
    const uint E = uint(push.n_emission), X = uint(push.n_excitation);
    if (t >= uint(push.n_elements) * E) return;
    const uint e = t / E, j = t % E;
    const int m = material_slots[e];
    if (m < 0) return;  // does not fluoresce: both stay 0
    const uint row = (uint(m) * E + j) * X;
    MeshSifFaceSources s = zero_mesh_sif_face_sources();
    for (uint x = 0u; x < X; ++x)
        add_mesh_sif_excitation(s, forward_matrices[row + x], backward_matrices[row + x], apar_top[e * X + x],
                                apar_bottom[e * X + x]);
    s = scale_mesh_sif_face_sources(s, phi_f[e]);
    normal_source[t] = s.normal;
    reverse_source[t] = s.reverse;
}
