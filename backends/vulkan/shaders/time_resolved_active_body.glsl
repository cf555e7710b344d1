// LiDAR pulses of scenes without optical media whose materials take their
// values straight from the spectral table, traced as the CPU module traces
// them (core/transport/lidar_trace.h) with the shared formulas of
// subset/lidar_echo.glsl. One invocation is one pulse: in waveform mode it
// traces the pulse's beam samples in pattern order and adds their surface
// echoes into the pulse's own slice of the raw waveform, so the sums need no
// atomics, do not depend on scheduling and equal the CPU module's term for
// term; in direct mode (VORN_LIDAR_DIRECT) it writes the first-hit return
// into the pulse's own record, so the records come back in pulse order.
// Rows of work groups beyond the first continue the item index.
#ifndef VORN_TIME_RESOLVED_ACTIVE_BODY_GLSL
#define VORN_TIME_RESOLVED_ACTIVE_BODY_GLSL

#extension GL_EXT_ray_query : require

#include "common_subset.glsl"
#include "../../../core/physics/subset/vector.glsl"
#include "../../../core/physics/subset/shading_frame.glsl"
#include "../../../core/physics/subset/closure_rules.glsl"
#include "../../../core/physics/subset/surface_model.glsl"
#include "../../../core/physics/subset/lidar_echo.glsl"
#include "backward_optical_records.glsl"

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform LidarPush {
    int num_pulses;
    int beam_samples;
    int num_bins;
    int num_wavelengths;
    int band_count;
    int material_count;
    uint group_x;
    uint direct_mode;
    float beam_half_angle;
    float pulse_energy;
    float sensor_area;
    float range_resolution;
    float min_range;
    float max_range;
    int medium_count;
    int spectral_count;
} pc;

layout(set = 0, binding = 0) uniform accelerationStructureEXT scene;
layout(std430, set = 0, binding = 1) readonly buffer Positions { vec4 positions[]; };
layout(std430, set = 0, binding = 2) readonly buffer Normals { vec4 normals[]; };
layout(std430, set = 0, binding = 3) readonly buffer Triangles { uvec4 triangles[]; };
// First vertex, first normal (-1 for a mesh without normals), first triangle, material.
layout(std430, set = 0, binding = 4) readonly buffer Meshes { ivec4 meshes[]; };
layout(std430, set = 0, binding = 5) readonly buffer Instances { OpticalInstanceRecord instances[]; };
// Word 3 of a record is the material's energy policy.
layout(std430, set = 0, binding = 6) readonly buffer Materials { OpticalMaterialRecord materials[]; };
// The spectral values, then one wavelength per band.
layout(std430, set = 0, binding = 7) readonly buffer Spectral { float spectral[]; };
layout(std430, set = 0, binding = 8) readonly buffer Origins { vec4 origins[]; };
layout(std430, set = 0, binding = 9) readonly buffer Directions { vec4 directions[]; };
layout(std430, set = 0, binding = 10) readonly buffer BeamOffsets { vec2 beam_offsets[]; };
layout(std430, set = 0, binding = 11) readonly buffer BeamWeights { float beam_weights[]; };
// Raw waveform, pulse-major: (pulse, bin, wavelength).
layout(std430, set = 0, binding = 12) buffer Accumulator { float accumulator[]; };
// x, y, z, intensity, pulse, range per pulse; pulses without a return keep
// the host's marker.
layout(std430, set = 0, binding = 13) buffer DirectReturns { float direct_returns[]; };
layout(std430, set = 0, binding = 14) buffer DirectCount { uint direct_count; };
layout(std430, set = 0, binding = 15) readonly buffer Media { OpticalMediumRecord media[]; };
layout(std430, set = 0, binding = 16) readonly buffer MaterialMedium { int material_medium[]; };

struct Hit {
    vec3 position;
    vec3 normal;
    vec3 geometric_normal;
    vec2 texcoord;
    int material;
    int primitive;
    int global_primitive;
    int instance;
    bool has_texcoord;
    bool back_face;
};

#define VORN_SCENE_HIT_NO_TEXCOORDS
#define VORN_SCENE_HIT_NO_PRIMITIVE_OFFSETS
#define VORN_SCENE_HIT_OPTIONAL_NORMALS
#include "scene_hit.glsl"

const int kMaterialBuiltinSurface = 14;

// The closest surface along origin + t direction, t in the LiDAR ray's interval.
bool closest_surface(vec3 origin, vec3 direction, out Hit h) {
    rayQueryEXT q;
    rayQueryInitializeEXT(q, scene, gl_RayFlagsOpaqueEXT, 0xFF, origin, kLidarRayTnear, direction, kLidarRayTfar);
    while (rayQueryProceedEXT(q)) {
    }
    vec3 corners[3];
    vec4 corner_texcoords[3];
    return committed_scene_hit(q, origin, direction, h, corners, corner_texcoords);
}

// Parameter k of band b of a material's spectra; NaN past the table.
float flat_param(int offset, int k, int band) {
    const int64_t index = int64_t(offset) + int64_t(k) * int64_t(pc.band_count) + int64_t(band);
    return index < int64_t(pc.spectral_count) ? spectral[int(index)] : uintBitsToFloat(0x7fc00000u);
}

// lidar_surface_response of the transport with the closure read from the
// spectral table: 0 for other materials, invalid closures and water.
float surface_response(int material, bool back_face, int band, float cosine) {
    if (material < 0 || material >= pc.material_count) return 0.0;
    const OpticalMaterialRecord m = materials[material];
    const int model = m.kind.x == kMaterialBuiltinSurface ? builtin_surface_model(m.surface.x) : kModelNone;
    if (model == kModelNone || !(cosine > 0.0)) return 0.0;
    const int offset = m.kind.y, policy = m.kind.w;
    if (band < 0 || band >= pc.band_count || offset < 0) return 0.0;
    float r = flat_param(offset, 0, band);
    float rb = r, t = 0.0;
    if (model == kModelLambertian || model == kModelDiffuseTransmitter) {
        if (model == kModelDiffuseTransmitter) {
            rb = flat_param(offset, 1, band);
            t = flat_param(offset, 2, band);
        }
        if (!diffuse_closure_rule(r, rb, t, policy)) return 0.0;
    } else if (model == kModelRpv) {
        if (!rpv_closure_rule(r, flat_param(offset, 1, band), flat_param(offset, 2, band), flat_param(offset, 3, band)))
            return 0.0;
    } else {
        return 0.0;
    }
    return lidar_closure_response(model, r, rb, r, back_face, cosine);
}

uint item_index() { return gl_GlobalInvocationID.y * pc.group_x * 64u + gl_GlobalInvocationID.x; }

#ifdef VORN_LIDAR_DIRECT

void main() {
    const uint p = item_index();
    if (p >= uint(pc.num_pulses)) return;
    const vec3 o = origins[p].xyz;
    const vec3 d = directions[p].xyz;
    Hit h;
    if (!closest_surface(o, d, h)) return;
    const vec3 to_hit = h.position - o;
    const float r = sqrt(dot3(to_hit, to_hit));
    if (!(r >= pc.min_range && r <= pc.max_range)) return;
    const float q = surface_response(h.material, h.back_face, 0, abs(dot3(d, h.normal)));
    const uint base = 6u * p;
    direct_returns[base] = h.position.x;
    direct_returns[base + 1u] = h.position.y;
    direct_returns[base + 2u] = h.position.z;
    direct_returns[base + 3u] = lidar_first_return_intensity(q, pc.pulse_energy, pc.sensor_area, r);
    direct_returns[base + 4u] = float(p);
    direct_returns[base + 5u] = r;
    atomicAdd(direct_count, 1u);
}

#else

void main() {
    const uint p = item_index();
    if (p >= uint(pc.num_pulses)) return;
    const vec3 o = origins[p].xyz;
    const vec3 axis = directions[p].xyz;
    const float tan_half_angle = tan(pc.beam_half_angle);
    const uint wavelengths = uint(pc.num_wavelengths);
    const uint slice = p * uint(pc.num_bins) * wavelengths;
    for (int i = 0; i < pc.beam_samples; ++i) {
        const vec2 offset = beam_offsets[i];
        const vec3 d = lidar_beam_sample_direction(axis, tan_half_angle, offset.x, offset.y);
        Hit h;
        if (!closest_surface(o, d, h)) continue;
        const vec3 to_hit = h.position - o;
        const float range = sqrt(dot3(to_hit, to_hit));
        const int bin = lidar_range_bin(range, pc.min_range, pc.max_range, pc.range_resolution, pc.num_bins);
        const float cosine = abs(dot3(d, h.normal));
        if (bin < 0 || !(cosine >= kLidarGrazingCosine) || h.material < 0 || h.material >= pc.material_count) continue;
        for (int w = 0; w < pc.num_wavelengths; ++w) {
            const float q = surface_response(h.material, h.back_face, w, cosine);
            const float value = lidar_surface_echo(pc.sensor_area, range, beam_weights[i], pc.pulse_energy, q, 1.0);
            if (value > 0.0) accumulator[slice + uint(bin) * wavelengths + uint(w)] += value;
        }
    }
}

#endif

#endif
