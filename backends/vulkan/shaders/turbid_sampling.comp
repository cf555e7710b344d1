#version 460
// Turbid leaf candidates, one invocation per candidate: position, closed-
// boundary test and leaf normal from the host generator's own text
// (core/physics/subset/turbid_candidate.glsl), so that candidate k of an
// owner is the host's candidate k whatever the batch it falls in. A batch
// larger than the device's work-group limit along x continues along y.
#extension GL_GOOGLE_include_directive : require

#include "common_subset.glsl"
#include "../../../core/physics/subset/turbid_candidate.glsl"

layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer Boundary { vec4 boundary[]; };
layout(std430, set = 0, binding = 1) writeonly buffer Positions { vec4 positions[]; };
layout(std430, set = 0, binding = 2) writeonly buffer Normals { vec4 normals[]; };
layout(std430, set = 0, binding = 3) writeonly buffer Indices { uint indices[]; };
layout(std430, set = 0, binding = 4) writeonly buffer Statuses { uint statuses[]; };

layout(push_constant) uniform Push {
    uint triangle_count;
    uint seed;                     // the owner's stream key
    uint leaf_angle_distribution;  // LeafAngleDistribution code
    int orientation;               // +1 outward-wound boundary, -1 inward
    uint first;                    // candidate index of invocation 0
    uint count;
    uint pad0;
    uint pad1;
    vec3 box_min;
    uint pad2;
    vec3 box_max;
    uint pad3;
} push;

void main() {
    const uint i = gl_GlobalInvocationID.x + gl_WorkGroupID.y * gl_NumWorkGroups.x * gl_WorkGroupSize.x;
    if (i >= push.count) return;
    const uint k = push.first + i;
    const vec3 p = vec3(turbid_candidate_coordinate(k, push.seed, 0u, push.box_min.x, push.box_max.x),
                        turbid_candidate_coordinate(k, push.seed, 1u, push.box_min.y, push.box_max.y),
                        turbid_candidate_coordinate(k, push.seed, 2u, push.box_min.z, push.box_max.z));
    bool inside = false;
    float solid_angle = 0.0;
    for (uint t = 0u; t < push.triangle_count && !inside; ++t) {
        solid_angle += closed_boundary_solid_angle(boundary[3u * t].xyz, boundary[3u * t + 1u].xyz,
                                                   boundary[3u * t + 2u].xyz, p, inside);
    }
    inside = inside || closed_boundary_encloses(solid_angle, push.orientation);
    vec3 n = vec3(0.0, 0.0, 1.0);
    if (inside) n = turbid_candidate_normal(push.leaf_angle_distribution, k, push.seed);
    positions[i] = vec4(p, 0.0);
    normals[i] = vec4(n, 0.0);
    indices[i] = k;
    statuses[i] = inside ? 1u : 0u;
}
