// Absorbed shortwave on the faces of every scene element in a block of up to
// 32 bands, step for step as core/transport/radiation_field.h:
// cosine-weighted rays followed backwards through multiple scattering
// between surfaces and the periodic cell's walls, gathering sky light on
// escape and single-scattered sun at every surface, plus the direct sun on
// the face. One work group per element; its 64 invocations share the samples
// and sum them in a fixed order, so reruns give the same bits. With
// VORN_PARTITION the absorption partition of the element's material weights a
// second set of sums. With VORN_ENERGY_BALANCE_MEDIA the paths and the sun
// beams also pass through the scene's optical media (media_tracer.glsl),
// attenuated by each region's directional extinction; a path that cannot be
// traced through them sets the transport error word.
#ifndef VORN_ENERGY_BALANCE_RADIATION_BODY_GLSL
#define VORN_ENERGY_BALANCE_RADIATION_BODY_GLSL

#extension GL_EXT_ray_query : require

#include "common_subset.glsl"
#include "../../../core/physics/subset/vector.glsl"
#include "../../../core/physics/subset/periodic_cell.glsl"
#include "../../../core/physics/subset/pcg32.glsl"
#include "../../../core/physics/subset/element_sampling.glsl"
#include "../../../core/physics/subset/sky_table.glsl"
#include "../../../core/physics/subset/shading_frame.glsl"
#include "../../../core/physics/subset/diffuse_bsdf.glsl"
#include "../../../core/physics/subset/rpv_bsdf.glsl"
#include "../../../core/physics/subset/water_bsdf.glsl"
#include "backward_optical_records.glsl"
#ifdef VORN_ENERGY_BALANCE_MEDIA
#include "../../../core/physics/subset/texcoord_gradients.glsl"
#include "../../../core/physics/subset/leaf_projection.glsl"
#include "../../../core/physics/subset/medium_free_path.glsl"
#include "../../../core/physics/subset/active_medium_list.glsl"
#include "../../../core/physics/subset/boundary_crossing.glsl"
#include "../../../core/physics/subset/henyey_greenstein.glsl"
#endif

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

#include "energy_balance_layout.glsl"

layout(std430, set = 0, binding = 17) readonly buffer Spectral { float spectral[]; };
layout(std430, set = 0, binding = 25) writeonly buffer PartTop { float out_part_top[]; };
layout(std430, set = 0, binding = 26) writeonly buffer PartBottom { float out_part_bottom[]; };
layout(std430, set = 0, binding = 27) writeonly buffer PartDirectTop { float out_part_direct_top[]; };
layout(std430, set = 0, binding = 28) writeonly buffer PartDirectBottom { float out_part_direct_bottom[]; };

// The shading tables in this family's numbering.
#define VORN_SHADING_BINDINGS_DEFINED
#define VORN_BINDING_PROPERTY_FIELDS 18
#define VORN_BINDING_SURFACE_CLOSURES 19
#define VORN_BINDING_TEXTURES 20
#define VORN_BINDING_TEXTURE_VALUES 21
#define VORN_BINDING_TEXTURE_WAVELENGTHS 22
#define VORN_BINDING_THERMAL_CLOSURES 30
#define VORN_BINDING_STATE_FIELD_RESOURCES 31
#define VORN_BINDING_STATE_FIELD_VALUES 32
#define VORN_BINDING_SHADING_TABLES 33
#define VORN_BINDING_PRIMITIVE_SIF 34

// What surface_shading.glsl reads of the run: the scene's band count and the
// spectral table's length.
int shading_band_count() { return pc.band_wavelength_count; }
int shading_spectral_length() { return pc.spectral_length; }

#include "surface_shading.glsl"

#ifdef VORN_ENERGY_BALANCE_MEDIA
// The optical scene tables of scene_hit.glsl and the media, for the walk.
layout(std430, set = 0, binding = 16) readonly buffer Media { OpticalMediumRecord media[]; };
layout(std430, set = 0, binding = 35) readonly buffer Positions { vec4 positions[]; };
layout(std430, set = 0, binding = 36) readonly buffer Normals { vec4 normals[]; };
layout(std430, set = 0, binding = 37) readonly buffer Texcoords { vec4 texcoords[]; };
layout(std430, set = 0, binding = 38) readonly buffer Triangles { uvec4 triangles[]; };
layout(std430, set = 0, binding = 39) readonly buffer Meshes { ivec4 meshes[]; };
layout(std430, set = 0, binding = 40) readonly buffer Instances { OpticalInstanceRecord instances[]; };
layout(std430, set = 0, binding = 41) readonly buffer MaterialMedium { int material_medium[]; };  // -1: none
layout(std430, set = 0, binding = 42) buffer ErrorWord { uint error_word; };

const float kClosestHitTnear = 1e-4;
const float kClosestHitTfar = 1e30;
const float kMediumStep = 2e-4;  // past a medium boundary, as off a surface

#include "scene_hit_record.glsl"

// What the media steps read of the run.
bool periodic_run() { return pc.repetitions > 0 && pc.cell_x > 0.0 && pc.cell_y > 0.0; }
int media_record_count() { return pc.medium_count; }
int media_map_entries() { return material_medium.length(); }
int media_band_count() { return pc.band_wavelength_count; }
int media_repetitions() { return periodic_run() ? pc.repetitions : 0; }
float media_cell_x() { return pc.cell_x; }
float media_cell_y() { return pc.cell_y; }
float media_top_z() { return pc.top_z; }

#define VORN_MEDIA
#include "scene_trace.glsl"
#include "media_tracer.glsl"

bool g_any_homogeneous;  // the scene holds a homogeneous medium
uint g_failure;          // transport error bits of this invocation's samples

// The regions around a point: crossing every boundary along the ray with
// homogeneous media, else stepping through closest hits (the CPU tracer's
// rule).
uint containing_media(vec3 point, vec3 d, float t_near, out ActiveMediumList list) {
    return g_any_homogeneous ? containing_media_of_crossings(point, d, t_near, list)
                             : containing_media_of_steps(point, d, t_near, list);
}

#include "media_sky_depth.glsl"

// The regions containing x, seen along d (none without media). False, with
// the failure bits set, when the query fails.
bool refresh_active_media(vec3 x, vec3 d, out ActiveMediumList regions) {
    regions.count = 0;
    if (pc.medium_count <= 0) return true;
    const uint bits = containing_media(x, d, 0.0, regions);
    g_failure |= bits;
    return bits == 0u;
}
#endif

const int kMaxBands = 32;
const int kIterations = 128;        // per estimator ray, whatever each costs
const float kRayOffset = 1e-4;      // along the face normal
const float kRayTnear = 1e-4;
const float kRayTfar = 1e30;
const float kStep = 2e-4;           // off a hit, along the new direction
const float kNoHit = 1e16;
const float kTiny = 1e-8;
const float kThroughputFloor = 1e-6;
const float kSunFloor = 1e-6;       // a sun transmittance through media below it is 0
const float kInvPi = 0.31830987;

// Face optics of one band: reflectance and transmittance with R in [0, 1]
// and T in [0, 1 - R]; NaN when the element's closure cannot be resolved.
struct FaceOptics {
    float R, T;
};

OpticalMaterialRecord material_of(EnergyBalancePrimitive e) {
    OpticalMaterialRecord m;
    m.kind = ivec4(e.material.z, e.material.w, 0, e.material.x);
    m.params_lo = vec4(0.0);
    m.params_hi = vec4(0.0);
    m.surface = uvec4(uint(e.surface.x), 0u, 0u, 0u);
    return m;
}

// Materials of type 14 only: other types take the per-element optics.
bool diffuse_builtin(OpticalMaterialRecord m) {
    const int model = material_model(m);
    return m.kind.x == kMaterialBuiltinSurface && (model == kModelLambertian || model == kModelDiffuseTransmitter);
}

// Run band b of a query: the materials see scene band band_offset + b.
void set_field_band(inout ShadingQuery q, int b) {
    q.band = pc.band_offset + b;
    q.wavelength = q.band < pc.band_wavelength_count ? band_wavelength(q.band) : 0.0;
}

FaceOptics element_face_optics(int p, EnergyBalancePrimitive e, ShadingQuery q, int b) {
    const OpticalMaterialRecord m = material_of(e);
    if (diffuse_builtin(m)) {
        const Closure c = resolve_surface_closure(m, q);
        if (!c.valid) return FaceOptics(uintBitsToFloat(0x7fc00000u), uintBitsToFloat(0x7fc00000u));
        return FaceOptics(c.side_reflectance, c.transmittance);
    }
    // The host binds the split optics always: without them the albedos as
    // both reflectances and no transmittance.
    const int i = b * int(pc.primitive_count) + p;
    const float R = q.back_face ? split_back_reflectance[i] : split_reflectance[i];
    const float T = split_transmittance[i];
    FaceOptics o;
    o.R = min(max(R, 0.0), 1.0);
    o.T = min(max(T, 0.0), 1.0 - o.R);
    return o;
}

float sky_of(vec3 d, int b) {
    if (pc.has_sky_table > 0.0) {
        if (d.z <= 0.0) return 0.0;
        const SkyTableCell cell = sky_table_cell(d.x, d.y, d.z);
        const int base = 512 * b;
        const int r0 = base + 32 * cell.row, r1 = r0 + 32;
        return sky_table_blend(sky_table[r0 + cell.column], sky_table[r0 + cell.next_column],
                               sky_table[r1 + cell.column], sky_table[r1 + cell.next_column], cell);
    }
    return sky_radiance[b];
}

// Element e's texture coordinates at barycentrics (u1, u2).
vec2 element_texcoord(EnergyBalancePrimitive e, float u1, float u2) {
    if (e.material.y == 0) return vec2(0.0);
    const float w = 1.0 - u1 - u2;
    return vec2(w * e.uv[0].x + u1 * e.uv[1].x + u2 * e.uv[2].x, w * e.uv[0].y + u1 * e.uv[1].y + u2 * e.uv[2].y);
}

// The query at point P of element e (number u) for its front or back face.
ShadingQuery element_query_at(EnergyBalancePrimitive e, int u, vec3 P, vec2 texcoord, bool back) {
    ShadingQuery q;
    q.position = P;
    q.has_texcoords = e.material.y != 0;
    q.texcoord = q.has_texcoords ? texcoord : vec2(0.0);
    q.duv = vec4(0.0);
    q.dp = vec4(0.0);
    q.local_primitive = 0;
    q.global_primitive = u;
    q.band = 0;
    q.wavelength = 0.0;
    q.back_face = back;
    return q;
}

ShadingQuery element_query(EnergyBalancePrimitive e, int u, vec3 P, float u1, float u2, bool back) {
    return element_query_at(e, u, P, element_texcoord(e, u1, u2), back);
}

// The closest surface along d from x: its world primitive and distance, or -1.
int closest_primitive(vec3 x, vec3 d, out float t, out vec2 bary) {
    rayQueryEXT q;
    rayQueryInitializeEXT(q, scene, gl_RayFlagsOpaqueEXT, 0xFF, x, kRayTnear, d, kRayTfar);
    while (rayQueryProceedEXT(q)) {
    }
    t = kNoHit;
    bary = vec2(0.0);
    if (rayQueryGetIntersectionTypeEXT(q, true) != gl_RayQueryCommittedIntersectionTriangleEXT) return -1;
    t = rayQueryGetIntersectionTEXT(q, true);
    bary = rayQueryGetIntersectionBarycentricsEXT(q, true);
    return committed_world_primitive(q);
}

bool sun_visible(vec3 origin) { return !sun_occluded(origin, pc.sun_direction); }

// Transmittance of the sun beam from `origin` to the sky: 0 or 1 without
// media; through media exp(-optical depth), 0 behind an opaque surface or
// below kSunFloor, and a beam that leaves the scene inside a medium (one
// open at the top) keeps what it has so far.
float sun_transmittance(vec3 origin) {
#ifdef VORN_ENERGY_BALANCE_MEDIA
    if (pc.medium_count > 0) {
        ActiveMediumList regions;  // looked up at the origin by the walk
        regions.count = 0;
        const OpticalDepth walk =
            integrate_optical_depth(origin, pc.sun_direction, -1, regions, true, false, g_any_homogeneous);
        g_failure |= walk.failure;
        if (walk.failure != 0u || (walk.blocked && !walk.left_inside_medium)) return 0.0;
        const float t = exp(-walk.tau);
        return t < kSunFloor ? 0.0 : t;
    }
#endif
    return sun_visible(origin) ? 1.0 : 0.0;
}

float L[kMaxBands];
float Q[kMaxBands];
float origin_sun;  // the sun's transmittance from the sample's origin, when asked for

// Radiance arriving at o against direction d, per band into L: sky on
// escape and the sun single-scattered at every surface met, weighted by the
// path throughput. With `direct`, first the sun's transmittance from o itself
// into origin_sun (the face's own beam; 0 otherwise). The origin and every
// surface take their sun beam at one place in the code, so the walk through
// the media is compiled once.
void trace_sample(vec3 o, vec3 d, bool direct, inout uint64_t state, uint64_t increment) {
    const int bands = pc.n_bands;
    for (int b = 0; b < bands; ++b) {
        L[b] = 0.0;
        Q[b] = 1.0;
    }
    origin_sun = 0.0;
    vec3 x = o;
#ifdef VORN_ENERGY_BALANCE_MEDIA
    // The regions around x are looked up at the top of a step, after the
    // start, a cell wall or a surface (one lookup in the shader's code).
    ActiveMediumList regions;
    bool regions_stale = true;
#endif
    const bool sun = pc.has_sun > 0.0;
    const int max_depth = int(pc.max_depth);
    const bool tiles = pc.repetitions > 0 && pc.cell_x > 0.0 && pc.cell_y > 0.0;
    int shaded = 0;
    int wraps = 0;
    bool at_origin = true;  // the first pass only takes the origin's beam
    for (int it = -1; it < kIterations; ++it) {
        vec3 sun_from = o;
        bool wants_sun = direct;
        int p;
        vec3 hit_position;
        vec2 texcoord;
        EnergyBalancePrimitive e;
        vec3 nh;
        bool back;
        float cs = 0.0;
        if (!at_origin) {
            float t;
#ifdef VORN_ENERGY_BALANCE_MEDIA
            if (regions_stale) {
                if (!refresh_active_media(x, d, regions)) return;
                regions_stale = false;
            }
            // The path steps past the boundaries it crosses; a surface lying on
            // one is met first.
            Hit hit;
            const bool has_hit = trace_closest(x, d, kRayTnear, false, hit);
            if (has_hit) hit = surface_on_boundary(hit, d);
            const int boundary = has_hit ? medium_of_material(hit.material) : -1;
            t = has_hit ? hit.t : kNoHit;
            p = hit.global_primitive;
            hit_position = hit.position;
            texcoord = hit.texcoord;
#else
            vec2 bary;
            p = closest_primitive(x, d, t, bary);
            const bool has_hit = p >= 0;
            const int boundary = -1;
            hit_position = x + d * t;
#endif
            PeriodicWall wall = PeriodicWall(kNoWallDistance, -1);
            if (tiles && wraps < pc.repetitions && !periodic_ray_escaped(x, d, pc.top_z))
                wall = periodic_wall_distance(x, d, pc.cell_x, pc.cell_y);
            const bool wrap = periodic_wall_first(wall, true, has_hit, t, boundary >= 0);
#ifdef VORN_ENERGY_BALANCE_MEDIA
            // The regions the stretch runs through attenuate every band alike.
            const float D = wrap ? min(t, wall.distance) : t;
            if (regions.count > 0 && D < 1e8) {
                float sigma = 0.0;
                for (int j = 0; j < regions.count; ++j) sigma += projection_lookup(regions.medium[j], d.z);
                const float att = exp(-D * sigma);
                for (int b = 0; b < bands; ++b) Q[b] *= att;
            }
#endif
            if (wrap) {
                x = wrap_at_periodic_wall(x, d, wall, pc.cell_x, pc.cell_y) + d * kStep;
                ++wraps;
#ifdef VORN_ENERGY_BALANCE_MEDIA
                regions_stale = true;
#endif
                continue;
            }
            if (!has_hit) {
                for (int b = 0; b < bands; ++b) L[b] += sky_of(d, b) * Q[b];
                return;
            }
#ifdef VORN_ENERGY_BALANCE_MEDIA
            if (boundary >= 0) {
                // More than eight regions end the sample.
                if (!cross_medium_boundaries(regions, hit, boundary, d)) return;
                x = hit.position + d * kStep;
                continue;
            }
#endif
            if (shaded >= max_depth) return;
            ++shaded;
            e = primitives[p];
#ifndef VORN_ENERGY_BALANCE_MEDIA
            texcoord = element_texcoord(e, bary.x, bary.y);
#endif
            nh = e.normal.xyz;
            back = dot3(d, nh) > 0.0;
            if (back) nh = -nh;
            cs = abs(dot3(pc.sun_direction, nh));
            sun_from = hit_position + pc.sun_direction * kStep;
            wants_sun = sun && cs > 0.0;
        }
        float tau = 0.0;
        if (wants_sun) {
            tau = sun_transmittance(sun_from);
#ifdef VORN_ENERGY_BALANCE_MEDIA
            if (g_failure != 0u) return;
#endif
        }
        if (at_origin) {
            origin_sun = tau;
            at_origin = false;
            continue;
        }
        const bool near_side = dot3(pc.sun_direction, nh) >= 0.0;
        ShadingQuery q = element_query_at(e, p, hit_position, texcoord, back);
        float r_max = 0.0, t_max = 0.0;
        for (int b = 0; b < bands; ++b) {
            set_field_band(q, b);
            const FaceOptics op = element_face_optics(p, e, q, b);
            if (op.R > r_max) r_max = op.R;  // NaN never compares greater
            if (op.T > t_max) t_max = op.T;
            if (tau > 0.0) L[b] += (near_side ? op.R : op.T) * Q[b] * kInvPi * sun_irradiance[b] * cs * tau;
        }
        if (r_max + t_max <= kTiny) return;
        const float reflect_p = r_max / (r_max + t_max);
        bool reflect = true;
        if (t_max > kTiny) reflect = r_max > kTiny && pcg32_next_float(state, increment) < reflect_p;
        const float chosen = reflect ? reflect_p : 1.0 - reflect_p;
        if (chosen <= kTiny) return;
        float q_max = 0.0;
        for (int b = 0; b < bands; ++b) {
            set_field_band(q, b);
            const FaceOptics op = element_face_optics(p, e, q, b);
            Q[b] *= (reflect ? op.R : op.T) / chosen;
            if (Q[b] > q_max) q_max = Q[b];
        }
        if (q_max <= kThroughputFloor) return;
        const float u_phi = pcg32_next_float(state, increment);
        const float u_r = pcg32_next_float(state, increment);
        d = cosine_hemisphere_direction(reflect ? nh : -nh, u_phi, u_r);
        x = hit_position + d * kStep;
        wraps = 0;
#ifdef VORN_ENERGY_BALANCE_MEDIA
        regions_stale = true;
#endif
    }
}

// Per-invocation sums of the element's samples, band by band.
float sum_top[kMaxBands];
float sum_bottom[kMaxBands];
float sum_direct_top[kMaxBands];
float sum_direct_bottom[kMaxBands];
#ifdef VORN_PARTITION
float sum_part_top[kMaxBands];
float sum_part_bottom[kMaxBands];
float sum_part_direct_top[kMaxBands];
float sum_part_direct_bottom[kMaxBands];
float part[kMaxBands];
#endif
float sum_sunlit;

#ifdef VORN_PARTITION
// The absorption partition of element e's material at the front query q in
// band b; NaN when its field cannot be read.
float partition_of(EnergyBalancePrimitive e, ShadingQuery q) {
    const int closure = e.material.x;
    if (!surface_closure_exists(closure)) return uintBitsToFloat(0x7fc00000u);
    float value;
    const SurfaceClosureRecord c = surface_closures[closure];
    if (!field_value(c.absorption_partition, q, kQuantityAbsorptionPartition, true, value))
        return uintBitsToFloat(0x7fc00000u);
    return value;
}

bool element_has_partition(EnergyBalancePrimitive e) {
    const int closure = e.material.x;
    return surface_closure_exists(closure) && surface_closures[closure].absorption_partition >= 0;
}
#endif

// Sample i of element e (number u), added into the sums.
void element_sample(EnergyBalancePrimitive e, int u, int i, bool partitioned) {
    const int bands = pc.n_bands;
    const float w = kPi / float(pc.n_samples);
    const float v = 1.0 / float(pc.n_samples);
    const vec3 n = e.normal.xyz;
    const bool sun = pc.has_sun > 0.0;
    uint64_t state, increment;
    pcg32_seed(state, increment, element_sample_seed(int64_t(u), i), 1ul);
    float u1 = pcg32_next_float(state, increment);
    float u2 = pcg32_next_float(state, increment);
    if (u1 + u2 > 1.0) {
        u1 = 1.0 - u1;
        u2 = 1.0 - u2;
    }
    const vec3 P = triangle_point(e.a.xyz, e.b.xyz, e.c.xyz, u1, u2);
    // The rays leave from the point's place in the periodic tile (on the
    // wrapped copy of an element that crosses a wall).
    const vec3 at = pc.repetitions > 0 ? periodic_point_in_cell(P, pc.cell_x, pc.cell_y) : P;
    ShadingQuery front = element_query(e, u, P, u1, u2, false);
    ShadingQuery back = element_query(e, u, P, u1, u2, true);
#ifdef VORN_PARTITION
    if (partitioned) {
        for (int b = 0; b < bands; ++b) {
            set_field_band(front, b);
            part[b] = partition_of(e, front);
        }
    }
#endif
    // Each face's sky and scattered paths, then the sun beam it faces (taken
    // from the path's origin). Every sum gets its terms in the same order
    // as face by face, paths before beams.
    for (int face = 0; face < (pc.two_sided != 0u ? 2 : 1); ++face) {
        const bool is_back = face == 1;
        const vec3 nf = is_back ? -n : n;
        ShadingQuery q = is_back ? back : front;
        const float u_phi = pcg32_next_float(state, increment);
        const float u_r = pcg32_next_float(state, increment);
        const vec3 d = cosine_hemisphere_direction(nf, u_phi, u_r);
        const float c = dot3(pc.sun_direction, nf);
        const bool beam_on_face = sun && c > 0.0;
        trace_sample(at + nf * kRayOffset, d, beam_on_face, state, increment);
#ifdef VORN_ENERGY_BALANCE_MEDIA
        if (g_failure != 0u) return;
#endif
        for (int b = 0; b < bands; ++b) {
            set_field_band(q, b);
            const FaceOptics op = element_face_optics(u, e, q, b);
            const float absorbed = L[b] * w * (1.0 - op.R - op.T);
            if (is_back) {
                sum_bottom[b] += absorbed;
            } else {
                sum_top[b] += absorbed;
            }
#ifdef VORN_PARTITION
            if (partitioned) {
                if (is_back) {
                    sum_part_bottom[b] += absorbed * part[b];
                } else {
                    sum_part_top[b] += absorbed * part[b];
                }
            }
#endif
        }
        if (!beam_on_face) continue;
        const float tau = origin_sun;
        if (tau > 0.0) sum_sunlit += tau * v;
        for (int b = 0; b < bands; ++b) {
            set_field_band(q, b);
            const FaceOptics op = element_face_optics(u, e, q, b);
            const float beam = sun_irradiance[b] * v * c * (1.0 - op.R - op.T);
            if (is_back) {
                sum_direct_bottom[b] += beam;
                sum_bottom[b] += beam * tau;
            } else {
                sum_direct_top[b] += beam;
                sum_top[b] += beam * tau;
            }
#ifdef VORN_PARTITION
            if (partitioned) {
                if (is_back) {
                    sum_part_direct_bottom[b] += beam * part[b];
                    sum_part_bottom[b] += beam * tau * part[b];
                } else {
                    sum_part_direct_top[b] += beam * part[b];
                    sum_part_top[b] += beam * tau * part[b];
                }
            }
#endif
        }
    }
}

shared float lanes[64 * kMaxBands];

// The group's sum of one per-invocation array, band by band, in a fixed
// tree; lane 0 holds it in lanes[0 .. bands - 1] afterwards.
void reduce_bands(float values[kMaxBands]) {
    const uint lane = gl_LocalInvocationID.x;
    const int bands = pc.n_bands;
    for (int b = 0; b < bands; ++b) lanes[lane * kMaxBands + b] = values[b];
    barrier();
    for (uint half_width = 32u; half_width > 0u; half_width >>= 1u) {
        if (lane < half_width) {
            for (int b = 0; b < bands; ++b) lanes[lane * kMaxBands + b] += lanes[(lane + half_width) * kMaxBands + b];
        }
        barrier();
    }
}

void write_bands(uint p, int which) {
    if (gl_LocalInvocationID.x != 0u) return;
    const uint P = pc.primitive_count;
    for (int b = 0; b < pc.n_bands; ++b) {
        const uint i = uint(b) * P + p;
        const float value = lanes[b];
        if (which == 0) out_top[i] = value;
        if (which == 1) out_bottom[i] = value;
        if (which == 2) out_direct_top[i] = value;
        if (which == 3) out_direct_bottom[i] = value;
#ifdef VORN_PARTITION
        if (which == 4) out_part_top[i] = value;
        if (which == 5) out_part_bottom[i] = value;
        if (which == 6) out_part_direct_top[i] = value;
        if (which == 7) out_part_direct_bottom[i] = value;
#endif
    }
}

void main() {
    const uint p = group_primitive();
    if (p >= pc.end_primitive) return;  // the whole group leaves together
    const uint lane = gl_LocalInvocationID.x;
    for (int b = 0; b < kMaxBands; ++b) {
        sum_top[b] = 0.0;
        sum_bottom[b] = 0.0;
        sum_direct_top[b] = 0.0;
        sum_direct_bottom[b] = 0.0;
#ifdef VORN_PARTITION
        sum_part_top[b] = 0.0;
        sum_part_bottom[b] = 0.0;
        sum_part_direct_top[b] = 0.0;
        sum_part_direct_bottom[b] = 0.0;
#endif
    }
    sum_sunlit = 0.0;
    bool partitioned = false;
#ifdef VORN_ENERGY_BALANCE_MEDIA
    g_failure = 0u;
    g_any_homogeneous = false;
    for (int m = 0; m < pc.medium_count; ++m) g_any_homogeneous = g_any_homogeneous || is_homogeneous(m);
#endif
    // Elements that bound an optical medium are no surfaces of their own: they keep 0.
    if (primitive_medium[p] < 0) {
        const EnergyBalancePrimitive e = primitives[p];
#ifdef VORN_PARTITION
        partitioned = element_has_partition(e);
#endif
        for (int i = int(lane); i < pc.n_samples; i += 64) {
            element_sample(e, int(p), i, partitioned);
#ifdef VORN_ENERGY_BALANCE_MEDIA
            if (g_failure != 0u) break;
#endif
        }
    }
#ifdef VORN_ENERGY_BALANCE_MEDIA
    if (g_failure != 0u) atomicOr(error_word, g_failure);
#endif
    reduce_bands(sum_top);
    write_bands(p, 0);
    barrier();
    if (pc.two_sided != 0u) {
        reduce_bands(sum_bottom);
        write_bands(p, 1);
        barrier();
    }
    reduce_bands(sum_direct_top);
    write_bands(p, 2);
    barrier();
    if (pc.two_sided != 0u) {
        reduce_bands(sum_direct_bottom);
        write_bands(p, 3);
        barrier();
    }
#ifdef VORN_PARTITION
    // Elements without a partitioned keep 0 in the partitioned sums.
    reduce_bands(sum_part_top);
    write_bands(p, 4);
    barrier();
    reduce_bands(sum_part_direct_top);
    write_bands(p, 6);
    barrier();
    if (pc.two_sided != 0u) {
        reduce_bands(sum_part_bottom);
        write_bands(p, 5);
        barrier();
        reduce_bands(sum_part_direct_bottom);
        write_bands(p, 7);
        barrier();
    }
#endif
    float sunlit[kMaxBands];
    sunlit[0] = sum_sunlit;
    for (int b = 1; b < kMaxBands; ++b) sunlit[b] = 0.0;
    reduce_bands(sunlit);
    if (lane == 0u) out_sunlit[p] = lanes[0];
}

#endif
