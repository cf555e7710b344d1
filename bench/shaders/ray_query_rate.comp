#version 460
// The bare ray-query rate of a device: each invocation traces `rays_per_invocation`
// closest-hit queries of random rays in and above the canopy cell and counts
// its hits; nothing else is read or written.
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require

#include "../../backends/vulkan/shaders/common_subset.glsl"
#include "../../core/physics/subset/pcg32.glsl"

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;
layout(set = 0, binding = 0) uniform accelerationStructureEXT scene;
layout(std430, set = 0, binding = 1) buffer Hits { uint hits; };
layout(push_constant) uniform Push {
    uint rays_per_invocation;
    float cell;
};

void main() {
    uint64_t state, increment;
    pcg32_seed(state, increment, uint64_t(gl_GlobalInvocationID.x), 17ul);
    uint mine = 0u;
    for (uint i = 0u; i < rays_per_invocation; ++i) {
        float u[6];
        for (int k = 0; k < 6; ++k) {
            const uint64_t old = state;
            state = pcg32_step(state, increment);
            u[k] = pcg32_unit_float(pcg32_output(old));
        }
        const vec3 o = vec3(u[0] * cell, u[1] * cell, 0.1 + 5.0 * u[2]);
        vec3 d = vec3(2.0 * u[3] - 1.0, 2.0 * u[4] - 1.0, 2.0 * u[5] - 1.0);
        d = dot(d, d) > 1e-6 ? normalize(d) : vec3(0.0, 0.0, -1.0);
        rayQueryEXT q;
        rayQueryInitializeEXT(q, scene, gl_RayFlagsOpaqueEXT, 0xFF, o, 1e-4, d, 1e30);
        while (rayQueryProceedEXT(q)) {
        }
        if (rayQueryGetIntersectionTypeEXT(q, true) == gl_RayQueryCommittedIntersectionTriangleEXT) ++mine;
    }
    atomicAdd(hits, mine);
}
