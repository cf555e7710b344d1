#version 460
// Closest hit of each ray against the scene's top-level structure; one
// invocation per ray. Large batches arrive as a 2-D grid of work groups.
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require

#define VORN_I32 int
#define VORN_U32 uint
#include "trace_records.glsl"
// Parsed here so that the build checks every shared declaration, used or not.
#include "scene_records.glsl"

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform accelerationStructureEXT scene;
layout(std430, set = 0, binding = 1) readonly buffer Rays { DeviceRay rays[]; };
layout(std430, set = 0, binding = 2) writeonly buffer Hits { DeviceHit hits[]; };
layout(push_constant) uniform Push { TracePush push; };

const float kLargestFloat = 3.402823466e38;

void main() {
    uint row = gl_NumWorkGroups.x * gl_WorkGroupSize.x;
    uint i = gl_GlobalInvocationID.y * row + gl_GlobalInvocationID.x;
    if (i >= push.ray_count) return;
    DeviceRay r = rays[i];
    vec3 origin = vec3(r.origin_x, r.origin_y, r.origin_z);
    vec3 direction = vec3(r.direction_x, r.direction_y, r.direction_z);

    rayQueryEXT query;
    rayQueryInitializeEXT(query, scene, gl_RayFlagsOpaqueEXT, 0xFF, origin, r.t_min, direction, r.t_max);
    while (rayQueryProceedEXT(query)) {
    }

    DeviceHit h;
    h.t = kLargestFloat;
    h.instance_index = -1;
    h.primitive_index = -1;
    h.hit = 0u;
    h.barycentric_u = 0.0;
    h.barycentric_v = 0.0;
    h.front_face = 1u;
    h.reserved = 0u;
    if (rayQueryGetIntersectionTypeEXT(query, true) == gl_RayQueryCommittedIntersectionTriangleEXT) {
        vec2 bary = rayQueryGetIntersectionBarycentricsEXT(query, true);
        h.t = rayQueryGetIntersectionTEXT(query, true);
        h.instance_index = rayQueryGetIntersectionInstanceCustomIndexEXT(query, true);
        h.primitive_index = rayQueryGetIntersectionPrimitiveIndexEXT(query, true);
        h.hit = 1u;
        h.barycentric_u = bary.x;
        h.barycentric_v = bary.y;
        h.front_face = rayQueryGetIntersectionFrontFaceEXT(query, true) ? 1u : 0u;
    }
    hits[i] = h;
}
