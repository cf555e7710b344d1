#version 460
// Four-component classification of an orthographic sensor's pixels: one
// invocation per pixel traces its jittered samples (through the tile's walls
// of a repetitive scene), tests each first surface against the sun and
// writes the pixel's label and class fractions, step for step as
// core/transport/four_component.h.
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require

#include "common_subset.glsl"
#include "../../../core/physics/subset/vector.glsl"
#include "../../../core/physics/subset/shading_frame.glsl"
#include "../../../core/physics/subset/camera.glsl"
#include "../../../core/physics/subset/periodic_cell.glsl"
#include "../../../core/physics/subset/ray_offset.glsl"
#include "../../../core/physics/subset/pcg32.glsl"
#include "../../../core/physics/subset/four_component.glsl"

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

// One instance: the rows of its object-to-world transform, then the mesh
// index and three zero words; 64 bytes.
struct FourComponentInstance {
    vec4 rows[3];
    ivec4 mesh;
};

layout(set = 0, binding = 0) uniform accelerationStructureEXT scene;
layout(std430, set = 0, binding = 1) readonly buffer Positions { vec4 positions[]; };
// i0, i1, i2 local to the mesh, in the order of the mesh's structure.
layout(std430, set = 0, binding = 2) readonly buffer Triangles { uvec4 triangles[]; };
// First position, 0, first triangle, material.
layout(std430, set = 0, binding = 3) readonly buffer Meshes { ivec4 meshes[]; };
layout(std430, set = 0, binding = 4) readonly buffer Instances { FourComponentInstance instances[]; };
layout(std430, set = 0, binding = 5) writeonly buffer Labels { uint labels[]; };
layout(std430, set = 0, binding = 6) writeonly buffer Fractions { vec4 fractions[]; };
// The run's stop word, raised by the host on Ctrl-C: a pixel of many samples
// then ends early and the host discards the run.
#define VORN_RUN_STOP_BINDING 7
#include "run_stop.glsl"

// 104 bytes, pinned by backends/vulkan/workflows/four_component.h.
layout(push_constant) uniform FourComponentPush {
    vec4 camera_rows[3];  // the first three rows of the row-major camera-to-world matrix
    vec4 sun;             // unit, towards the sun; zero when there is none
    int width;
    int height;
    int num_samples;
    int terrain_instance;
    float ortho_w;
    float ortho_h;
    int repetitions;
    float cell_x;
    float cell_y;
    float top_z;
} pc;

const float kClosestHitTnear = 1e-4;
const float kClosestHitTfar = 1e30;
const float kSunShadowRayExtent = 1e16;

struct Hit {
    vec3 position;
    vec3 geometric_normal;
    int instance;
};

vec3 to_world(FourComponentInstance inst, vec3 p) {
    return VORN_VEC3(dot3(inst.rows[0].xyz, p) + inst.rows[0].w, dot3(inst.rows[1].xyz, p) + inst.rows[1].w,
                     dot3(inst.rows[2].xyz, p) + inst.rows[2].w);
}

bool closest_hit_within(vec3 origin, vec3 direction, float t_near, float t_far, out Hit h) {
    rayQueryEXT q;
    rayQueryInitializeEXT(q, scene, gl_RayFlagsOpaqueEXT, 0xFF, origin, t_near, direction, t_far);
    while (rayQueryProceedEXT(q)) {
    }
    if (rayQueryGetIntersectionTypeEXT(q, true) != gl_RayQueryCommittedIntersectionTriangleEXT) return false;
    const float t = rayQueryGetIntersectionTEXT(q, true);
    const int instance = rayQueryGetIntersectionInstanceCustomIndexEXT(q, true);
    const int primitive = rayQueryGetIntersectionPrimitiveIndexEXT(q, true);
    const FourComponentInstance inst = instances[instance];
    const ivec4 mesh = meshes[inst.mesh.x];
    const uvec4 tri = triangles[mesh.z + primitive];
    const vec3 p0 = to_world(inst, positions[mesh.x + int(tri.x)].xyz);
    const vec3 p1 = to_world(inst, positions[mesh.x + int(tri.y)].xyz);
    const vec3 p2 = to_world(inst, positions[mesh.x + int(tri.z)].xyz);
    const vec3 ng = cross3(p1 - p0, p2 - p0);
    const float l2 = length_squared3(ng);
    h.geometric_normal = l2 > 0.0 ? ng * (1.0 / sqrt(l2)) : vec3(0.0, 0.0, 1.0);
    h.position = origin + direction * t;
    h.instance = instance;
    return true;
}

#include "scene_shadow.glsl"

// The periodic tile the sample rays go on through.
int media_repetitions() { return pc.repetitions > 0 && pc.cell_x > 0.0 && pc.cell_y > 0.0 ? pc.repetitions : 0; }
float media_cell_x() { return pc.cell_x; }
float media_cell_y() { return pc.cell_y; }
float media_top_z() { return pc.top_z; }
#include "periodic_surface.glsl"

// The sun's shadow ray through the repeated tiles.
bool sun_occluded(vec3 origin, vec3 direction, float t_far) {
    const int repetitions = (pc.cell_x <= 0.0 || pc.cell_y <= 0.0) ? 0 : pc.repetitions;
    return occluded_through_tiles(origin, direction, t_far, repetitions, pc.cell_x, pc.cell_y, pc.top_z);
}

void main() {
    const int x = int(gl_GlobalInvocationID.x);
    const int y = int(gl_GlobalInvocationID.y);
    if (x >= pc.width || y >= pc.height) return;
    CameraModel c;
    c.type = kSensorOrthographic;
    c.width = pc.width;
    c.height = pc.height;
    for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 4; ++k) c.xform[4 * r + k] = pc.camera_rows[r][k];
    }
    for (int k = 12; k < 15; ++k) c.xform[k] = 0.0;
    c.xform[15] = 1.0;
    c.fov = 0.0;
    c.ortho_w = pc.ortho_w;
    c.ortho_h = pc.ortho_h;
    c.projection_type = 0;

    const uint64_t pixel = uint64_t(y) * uint64_t(pc.width) + uint64_t(x);
    uint64_t state;
    uint64_t increment;
    pcg32_seed(state, increment, pixel, kFourComponentSequence);
    const vec3 sun = pc.sun.xyz;
    const bool no_sun = length_squared3(sun) == 0.0;
    const bool periodic = pc.repetitions > 0 && pc.cell_x > 0.0 && pc.cell_y > 0.0;
    int counts[4] = int[4](0, 0, 0, 0);
    int hits = 0;
    for (int s = 0; s < pc.num_samples; ++s) {
        if ((s & 255) == 255 && run_stop != 0u) break;
        const float jx = pcg32_unit_float(pcg32_output(state));
        state = pcg32_step(state, increment);
        const float jy = pcg32_unit_float(pcg32_output(state));
        state = pcg32_step(state, increment);
        vec3 origin;
        vec3 d;
        if (!four_component_ray(c, x, y, jx, jy, origin, d)) continue;
        // A ray moved onto the tile's boundary starts there with no near limit.
        float t_near = kClosestHitTnear;
        if (periodic) {
            const vec3 entry = periodic_entry(origin, d, pc.top_z, pc.cell_x, pc.cell_y);
            if (entry != origin) t_near = 0.0;
            origin = entry;
        }
        Hit h;
        if (!closest_hit_through_walls(origin, d, t_near, kClosestHitTfar, h)) continue;
        const bool terrain = pc.terrain_instance >= 0 && h.instance == pc.terrain_instance;
        // Without a sun everything is in the shade.
        bool shaded = no_sun;
        if (!shaded) shaded = sun_occluded(offset_ray_origin(h.position, h.geometric_normal, sun), sun,
                                           kSunShadowRayExtent);
        counts[four_component_class(terrain, shaded)] += 1;
        hits += 1;
    }
    const uint p = uint(y) * uint(pc.width) + uint(x);
    labels[p] = uint(four_component_label(counts[0], counts[1], counts[2], counts[3], hits));
    fractions[p] = vec4(four_component_fraction(counts[0], hits, pc.num_samples),
                        four_component_fraction(counts[1], hits, pc.num_samples),
                        four_component_fraction(counts[2], hits, pc.num_samples),
                        four_component_fraction(counts[3], hits, pc.num_samples));
}
