#version 460
// The bare baseline of trace_closest on the device: one ray query per ray
// from rays already on the device, keeping only the closest distance.
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require

#define VORN_I32 int
#define VORN_U32 uint
#include "trace_records.glsl"

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform accelerationStructureEXT scene;
layout(std430, set = 0, binding = 1) readonly buffer Rays { DeviceRay rays[]; };
layout(std430, set = 0, binding = 2) writeonly buffer Distances { float t[]; };
layout(push_constant) uniform Push { TracePush push; };

void main() {
    uint row = gl_NumWorkGroups.x * gl_WorkGroupSize.x;
    uint i = gl_GlobalInvocationID.y * row + gl_GlobalInvocationID.x;
    if (i >= push.ray_count) return;
    DeviceRay r = rays[i];
    rayQueryEXT query;
    rayQueryInitializeEXT(query, scene, gl_RayFlagsOpaqueEXT, 0xFF, vec3(r.origin_x, r.origin_y, r.origin_z), r.t_min,
                          vec3(r.direction_x, r.direction_y, r.direction_z), r.t_max);
    while (rayQueryProceedEXT(query)) {
    }
    t[i] = rayQueryGetIntersectionTypeEXT(query, true) == gl_RayQueryCommittedIntersectionTriangleEXT
               ? rayQueryGetIntersectionTEXT(query, true)
               : -1.0;
}
