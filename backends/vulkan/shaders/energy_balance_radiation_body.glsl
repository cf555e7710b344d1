// Absorbed shortwave on the faces of every scene element in a block of up to
// 32 bands: the host's own steps (core/transport/subset/radiation_field.glsl:
// cosine-weighted rays followed backwards through multiple scattering
// between surfaces and the periodic cell's walls, gathering sky light on
// escape and single-scattered sun at every surface, plus the direct sun on
// the face) over the hooks defined here. One work group per element; its 64
// invocations share the samples of each block and sum them in a fixed order,
// so reruns (and any split of the blocks over submissions) give the same
// bits. With VORN_PARTITION the absorption partition of the element's
// material weights a second set of sums. With VORN_ENERGY_BALANCE_MEDIA the
// paths and the sun beams also pass through the scene's optical media
// (media_tracer.glsl), attenuated by each region's directional extinction; a
// path that cannot be traced through them sets the transport error word.
#ifndef VORN_ENERGY_BALANCE_RADIATION_BODY_GLSL
#define VORN_ENERGY_BALANCE_RADIATION_BODY_GLSL

#extension GL_EXT_ray_query : require

#include "common_subset.glsl"
#include "../../../core/physics/subset/vector.glsl"
#include "../../../core/physics/subset/periodic_cell.glsl"
#include "../../../core/physics/subset/pcg32.glsl"
#include "../../../core/physics/subset/splitmix64.glsl"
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
layout(std430, set = 0, binding = 25) buffer PartTop { float out_part_top[]; };
layout(std430, set = 0, binding = 26) buffer PartBottom { float out_part_bottom[]; };
layout(std430, set = 0, binding = 27) buffer PartDirectTop { float out_part_direct_top[]; };
layout(std430, set = 0, binding = 28) buffer PartDirectBottom { float out_part_direct_bottom[]; };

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

#include "../../../core/physics/subset/surface_model.glsl"
#include "../../../core/physics/subset/directional_reflectance.glsl"
#include "surface_shading.glsl"

const int kMaxBands = 32;
const float kElementRayOffset = 1e-4;  // along the face normal
const float kRayTnear = 1e-4;
const float kRayTfar = 1e30;
const float kInvPi = 0.31830987;

uint g_failure;  // transport error bits of this invocation's samples

// What the walk reads of the run.
bool periodic_run() { return pc.repetitions > 0 && pc.cell_x > 0.0 && pc.cell_y > 0.0; }
int media_repetitions() { return periodic_run() ? pc.repetitions : 0; }
float media_cell_x() { return pc.cell_x; }
float media_cell_y() { return pc.cell_y; }
float media_top_z() { return pc.top_z; }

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

int media_record_count() { return pc.medium_count; }
int media_map_entries() { return material_medium.length(); }
int media_band_count() { return pc.band_wavelength_count; }

#define VORN_MEDIA
#include "scene_trace.glsl"
#include "media_tracer.glsl"

bool g_any_homogeneous;  // the scene holds a homogeneous medium

// The regions around a point: crossing every boundary along the ray with
// homogeneous media, else stepping through closest hits (the CPU tracer's
// rule).
uint containing_media(vec3 point, vec3 d, float t_near, out ActiveMediumList list) {
    return g_any_homogeneous ? containing_media_of_crossings(point, d, t_near, list)
                             : containing_media_of_steps(point, d, t_near, list);
}

#include "../../../core/transport/subset/optical_depth_records.glsl"

bool field_media() { return pc.medium_count > 0; }
bool media_any_homogeneous() { return g_any_homogeneous; }

// The regions containing x, seen along d from t_near on (none without
// media). False, with the failure bits set, when the query fails.
bool refresh_active_media(vec3 x, vec3 d, float t_near, out ActiveMediumList regions, inout uint failure) {
    regions.count = 0;
    if (pc.medium_count <= 0) return true;
    const uint bits = containing_media(x, d, t_near, regions);
    failure |= bits;
    return bits == 0u;
}

// The closest surface along d from x, past the boundaries lying on it.
Hit field_closest(vec3 x, vec3 d, float t_near, out bool found) {
    Hit hit;
    found = trace_closest(x, d, t_near, false, hit);
    if (found) hit = surface_on_boundary(hit, d);
    return hit;
}
#define VORN_RADIATION_FIELD_MEDIA
#else
#include "periodic_wall_ahead.glsl"

// The closest surface of the scene without media: its world primitive, or
// -1 on a miss, and the barycentrics its texture coordinates come from.
struct Hit {
    float t;
    vec3 position;
    vec2 bary;
    int material;  // a medium's boundary is never met: -1
    int global_primitive;
};

int medium_of_material(int material) { return -1; }

Hit field_closest(vec3 x, vec3 d, float t_near, out bool found) {
    rayQueryEXT q;
    rayQueryInitializeEXT(q, scene, gl_RayFlagsOpaqueEXT, 0xFF, x, t_near, d, kRayTfar);
    while (rayQueryProceedEXT(q)) {
    }
    Hit hit;
    hit.material = -1;
    found = rayQueryGetIntersectionTypeEXT(q, true) == gl_RayQueryCommittedIntersectionTriangleEXT;
    if (!found) return hit;
    hit.t = rayQueryGetIntersectionTEXT(q, true);
    hit.position = x + d * hit.t;
    hit.bary = rayQueryGetIntersectionBarycentricsEXT(q, true);
    hit.global_primitive = committed_world_primitive(q);
    return hit;
}
#endif

#include "../../../core/transport/subset/radiation_field_records.glsl"

// Run band b of a query: the materials see scene band band_offset + b.
void set_field_band(inout ShadingQuery q, int b) {
    q.band = pc.band_offset + b;
    q.wavelength = q.band < pc.band_wavelength_count ? band_wavelength(q.band) : 0.0;
}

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

// RPV and water surfaces reflect by the directions (radiation_field.glsl).
bool field_directional(EnergyBalancePrimitive e) {
    const OpticalMaterialRecord m = material_of(e);
    const int model = material_model(m);
    return m.kind.x == kMaterialBuiltinSurface && (model == kModelRpv || model == kModelWater);
}

// Band b of element e's face (number p): with `directional` its model and
// parameters (the wind in the frame about the face normal n), else its
// optics. One resolution of the closure serves both, so that the shader
// holds one copy of it.
void field_face(EnergyBalancePrimitive e, int p, inout ShadingQuery q, int b, vec3 n, bool directional,
                out FaceOptics op, out DirectionalFace face) {
    set_field_band(q, b);
    const OpticalMaterialRecord m = material_of(e);
    const bool resolved = directional || diffuse_builtin(m);
    Closure c;
    if (resolved) c = resolve_surface_closure(m, q);
    op = FaceOptics(0.0, 0.0);
    face = DirectionalFace(0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, false, false);
    if (directional) {
        face = directional_face_about(material_model(m), c, q.back_face, n);
    } else if (resolved) {
        op = c.valid ? FaceOptics(c.side_reflectance, c.transmittance)
                     : FaceOptics(uintBitsToFloat(0x7fc00000u), uintBitsToFloat(0x7fc00000u));
    } else {
        // The host binds the split optics always: without them the albedos
        // as both reflectances and no transmittance.
        const int i = b * int(pc.primitive_count) + p;
        const float R = q.back_face ? split_back_reflectance[i] : split_reflectance[i];
        const float T = split_transmittance[i];
        op.R = min(max(R, 0.0), 1.0);
        op.T = min(max(T, 0.0), 1.0 - op.R);
    }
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

// What the steps read of the run and its elements.
int field_bands() { return pc.n_bands; }
int field_samples() { return pc.n_samples; }
int field_max_depth() { return int(pc.max_depth); }
bool field_two_sided() { return pc.two_sided != 0u; }
vec3 field_sun() { return pc.sun_direction; }
bool field_has_sun() { return pc.has_sun > 0.0; }
float field_sun_irradiance(int b) { return sun_irradiance[b]; }
float field_sky(vec3 d, int b) { return sky_of(d, b); }
bool field_sun_occluded(vec3 origin) { return sun_occluded(origin, pc.sun_direction); }
bool field_element(int p, out EnergyBalancePrimitive e) {
    if (p < 0 || uint(p) >= pc.primitive_count) return false;
    e = primitives[p];
    return true;
}
vec3 field_element_normal(EnergyBalancePrimitive e) { return e.normal.xyz; }
vec3 field_element_point(EnergyBalancePrimitive e, float u1, float u2) {
    return triangle_point(e.a.xyz, e.b.xyz, e.c.xyz, u1, u2);
}
ShadingQuery field_element_query(EnergyBalancePrimitive e, int u, vec3 P, float u1, float u2, bool back) {
    return element_query_at(e, u, P, element_texcoord(e, u1, u2), back);
}
ShadingQuery field_hit_query(Hit hit, EnergyBalancePrimitive e, int p, bool back) {
#ifdef VORN_ENERGY_BALANCE_MEDIA
    return element_query_at(e, p, hit.position, hit.texcoord, back);
#else
    return element_query_at(e, p, hit.position, element_texcoord(e, hit.bary.x, hit.bary.y), back);
#endif
}

float L[kMaxBands];
float Q[kMaxBands];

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

void field_sample_partition(EnergyBalancePrimitive e, ShadingQuery front) {
#ifdef VORN_PARTITION
    // Rolled: the driver would unroll it to part's length, a field
    // evaluation in each copy.
    VORN_DONT_UNROLL for (int b = 0; b < pc.n_bands; ++b) {
        set_field_band(front, b);
        part[b] = partition_of(e, front);
    }
#endif
}

// The sums in single precision (the group adds its 64 invocations' sums in
// a fixed tree); the partitioned sums only of a partitioned element.
void add_sample_absorbed(bool back, int b, float radiance, float weight, float absorptance, bool partitioned) {
    const float absorbed = radiance * weight * absorptance;
    if (back) {
        sum_bottom[b] += absorbed;
    } else {
        sum_top[b] += absorbed;
    }
#ifdef VORN_PARTITION
    if (partitioned) {
        if (back) {
            sum_part_bottom[b] += absorbed * part[b];
        } else {
            sum_part_top[b] += absorbed * part[b];
        }
    }
#endif
}

void add_sample_direct(bool back, int b, float irradiance, float weight, float cosine, float absorptance,
                       float transmittance, bool partitioned) {
    const float beam = irradiance * weight * cosine * absorptance;
    if (back) {
        sum_direct_bottom[b] += beam;
        sum_bottom[b] += beam * transmittance;
    } else {
        sum_direct_top[b] += beam;
        sum_top[b] += beam * transmittance;
    }
#ifdef VORN_PARTITION
    if (partitioned) {
        if (back) {
            sum_part_direct_bottom[b] += beam * part[b];
            sum_part_bottom[b] += beam * transmittance * part[b];
        } else {
            sum_part_direct_top[b] += beam * part[b];
            sum_part_top[b] += beam * transmittance * part[b];
        }
    }
#endif
}

void add_sample_sunlit(float transmittance, float weight) { sum_sunlit += transmittance * weight; }

#define FieldElement EnergyBalancePrimitive
#define FieldQuery ShadingQuery
#include "../../../core/transport/subset/radiation_field.glsl"
#undef FieldElement
#undef FieldQuery

shared float lanes[64 * kMaxBands];

// Band b of this invocation's sum `which`: 0 top, 1 bottom, 2 direct top, 3
// direct bottom, 4 to 7 the same weighted by the partition, 8 the sunlit
// fraction (band 0 alone).
float invocation_sum(int which, int b) {
    switch (which) {
    case 0: return sum_top[b];
    case 1: return sum_bottom[b];
    case 2: return sum_direct_top[b];
    case 3: return sum_direct_bottom[b];
#ifdef VORN_PARTITION
    case 4: return sum_part_top[b];
    case 5: return sum_part_bottom[b];
    case 6: return sum_part_direct_top[b];
    case 7: return sum_part_direct_bottom[b];
#endif
    default: return b == 0 ? sum_sunlit : 0.0;
    }
}

// The group's sum `which` (invocation_sum), band by band, in a fixed tree;
// lane 0 holds it in lanes[0 .. bands - 1] afterwards.
void reduce_bands(int which) {
    const uint lane = gl_LocalInvocationID.x;
    const int bands = pc.n_bands;
    VORN_DONT_UNROLL for (int b = 0; b < bands; ++b) lanes[lane * kMaxBands + b] = invocation_sum(which, b);
    barrier();
    for (uint half_width = 32u; half_width > 0u; half_width >>= 1u) {
        if (lane < half_width) {
            for (int b = 0; b < bands; ++b) lanes[lane * kMaxBands + b] += lanes[(lane + half_width) * kMaxBands + b];
        }
        barrier();
    }
}

// Adds the group's sum `which` of block k (lanes[0 .. bands - 1],
// reduce_bands) to the running sums of primitive p.
void add_bands(uint p, int which, uint k) {
    if (gl_LocalInvocationID.x != 0u) return;
    if (which == 8) {
        out_sunlit[p] = running_sum(out_sunlit[p], k, lanes[0]);
        return;
    }
    const uint P = pc.primitive_count;
    for (int b = 0; b < pc.n_bands; ++b) {
        const uint i = uint(b) * P + p;
        const float value = lanes[b];
        if (which == 0) out_top[i] = running_sum(out_top[i], k, value);
        if (which == 1) out_bottom[i] = running_sum(out_bottom[i], k, value);
        if (which == 2) out_direct_top[i] = running_sum(out_direct_top[i], k, value);
        if (which == 3) out_direct_bottom[i] = running_sum(out_direct_bottom[i], k, value);
#ifdef VORN_PARTITION
        if (which == 4) out_part_top[i] = running_sum(out_part_top[i], k, value);
        if (which == 5) out_part_bottom[i] = running_sum(out_part_bottom[i], k, value);
        if (which == 6) out_part_direct_top[i] = running_sum(out_part_direct_top[i], k, value);
        if (which == 7) out_part_direct_bottom[i] = running_sum(out_part_direct_bottom[i], k, value);
#endif
    }
}

// Sample block k of primitive p, on every invocation of its group.
void sample_block(uint p, uint k) {
    const uint lane = gl_LocalInvocationID.x;
    // Rolled: unrolled to the largest band count, these loops cost more to
    // compile than they save.
    VORN_DONT_UNROLL for (int b = 0; b < kMaxBands; ++b) {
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
    // Elements that bound an optical medium are no surfaces of their own: they keep 0.
    if (primitive_medium[p] < 0) {
        const EnergyBalancePrimitive e = primitives[p];
        bool partitioned = false;
#ifdef VORN_PARTITION
        partitioned = element_has_partition(e);
#endif
        const int end = min(int(k + 1u) * kSampleBlock, pc.n_samples);
        for (int i = int(k) * kSampleBlock + int(lane); i < end; i += 64) {
            radiation_element_sample(e, int(p), i, partitioned, g_failure);
            if (g_failure != 0u) break;
        }
    }
    // The group's sums one after another through one reduction (each
    // inlined copy costs the driver's compile); elements without a
    // partition keep 0 in the partitioned sums, one-sided runs have no
    // bottom sums.
    VORN_DONT_UNROLL for (int which = 0; which < 9; ++which) {
#ifndef VORN_PARTITION
        if (which >= 4 && which < 8) continue;
#endif
        if (which < 8 && (which & 1) == 1 && pc.two_sided == 0u) continue;
        reduce_bands(which);
        add_bands(p, which, k);
        barrier();  // the next sums, and the next block's, go where these were read
    }
}

void main() {
    const uint p = group_primitive();
    if (p >= pc.end_primitive) return;  // the whole group leaves together
    g_failure = 0u;
#ifdef VORN_ENERGY_BALANCE_MEDIA
    g_any_homogeneous = false;
    for (int m = 0; m < pc.medium_count; ++m) g_any_homogeneous = g_any_homogeneous || is_homogeneous(m);
#endif
    const uint end_block = submission_block_end();
    for (uint k = pc.first_block; k < end_block; ++k) sample_block(p, k);
#ifdef VORN_ENERGY_BALANCE_MEDIA
    if (g_failure != 0u) atomicOr(error_word, g_failure);
#endif
}

#endif
