#version 460
// Leaf radiative transfer inside turbid media, step for step as
// core/transport/leaf_rrt.h: from every leaf sample, cosine-distributed rays
// into both hemispheres of the leaf, each followed backwards through leaf
// collisions, mesh surfaces, medium boundaries and periodic walls, gathering
// the sun at every scattering event and the sky on escape (in thermal mode
// the emission of leaves and surfaces); then the direct sun and the sample's
// sunlit probability. One invocation serves one (sample, band) pair and sums
// its rays in order, so a rerun gives the same bits; when an item's rays go
// over several submissions, its running sums wait between them in the carry
// buffer, so the split changes no bit either. The walk, its sun steps and the
// sample's face absorptances are the host's own text
// (core/transport/subset/), over the hooks defined here.
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_ray_query : require
#extension GL_EXT_shader_explicit_arithmetic_types_float64 : require

#include "common_subset.glsl"
#include "../../../core/physics/subset/vector.glsl"
#include "../../../core/physics/subset/shading_frame.glsl"
#include "../../../core/physics/subset/texcoord_gradients.glsl"
#include "../../../core/physics/subset/periodic_cell.glsl"
#include "../../../core/physics/subset/pcg32.glsl"
#include "../../../core/physics/subset/splitmix64.glsl"
#include "../../../core/physics/subset/element_sampling.glsl"
#include "../../../core/physics/subset/sky_table.glsl"
#include "../../../core/physics/subset/diffuse_bsdf.glsl"
#include "../../../core/physics/subset/rpv_bsdf.glsl"
#include "../../../core/physics/subset/water_bsdf.glsl"
#include "../../../core/physics/subset/surface_model.glsl"
#include "../../../core/physics/subset/directional_reflectance.glsl"
#include "../../../core/physics/subset/leaf_projection.glsl"
#include "../../../core/physics/subset/leaf_normal_sampling.glsl"
#include "../../../core/physics/subset/medium_free_path.glsl"
#include "../../../core/physics/subset/active_medium_list.glsl"
#include "../../../core/physics/subset/boundary_crossing.glsl"
#include "../../../core/physics/subset/henyey_greenstein.glsl"
#include "../../../core/physics/subset/leaf_collision_optics.glsl"
#include "../../../core/physics/subset/turbid_event.glsl"
#include "backward_optical_records.glsl"

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform Push {
    uint n;
    int n_bands;
    int rays_per_sample;
    int max_depth;
    int n_media;
    int n_materials;
    int sky_table_length;
    uint has_sky_table;
    float sun_x, sun_y, sun_z;
    uint dispatch_width;
    uint thermal;
    uint seed;
    int repetitions;
    int spectral_length;
    float cell_x;
    float cell_y;
    uint first_item;  // this submission's (sample, band) items: [first_item, end_item)
    uint end_item;
    int first_ray;    // and of each item the rays [first_ray, end_ray)
    int end_ray;
} pc;

layout(set = 0, binding = 0) uniform accelerationStructureEXT scene;
layout(std430, set = 0, binding = 1) readonly buffer Positions { vec4 positions[]; };
layout(std430, set = 0, binding = 2) readonly buffer Normals { vec4 normals[]; };
layout(std430, set = 0, binding = 3) readonly buffer Triangles { uvec4 triangles[]; };
layout(std430, set = 0, binding = 4) readonly buffer Meshes { ivec4 meshes[]; };
layout(std430, set = 0, binding = 5) readonly buffer Instances { OpticalInstanceRecord instances[]; };
layout(std430, set = 0, binding = 6) readonly buffer Materials { OpticalMaterialRecord materials[]; };
layout(std430, set = 0, binding = 7) readonly buffer Spectral { float spectral[]; };
layout(std430, set = 0, binding = 8) readonly buffer Media { OpticalMediumRecord media[]; };
layout(std430, set = 0, binding = 9) readonly buffer MaterialMedium { int material_medium[]; };
layout(std430, set = 0, binding = 10) readonly buffer SamplePositions { vec4 sample_positions[]; };
layout(std430, set = 0, binding = 11) readonly buffer SampleNormals { vec4 sample_normals[]; };
layout(std430, set = 0, binding = 12) readonly buffer SampleMedia { int sample_medium[]; };
layout(std430, set = 0, binding = 13) readonly buffer SampleInstances { int sample_instance[]; };
layout(std430, set = 0, binding = 14) readonly buffer ActiveOffsets { int active_offsets[]; };
layout(std430, set = 0, binding = 15) readonly buffer ActiveMedia { int active_medium_ids[]; };
layout(std430, set = 0, binding = 16) readonly buffer ActiveInstances { int active_instance_ids[]; };
layout(std430, set = 0, binding = 17) readonly buffer MediumR { float medium_reflectance[]; };
layout(std430, set = 0, binding = 18) readonly buffer MediumRb { float medium_back_reflectance[]; };
layout(std430, set = 0, binding = 19) readonly buffer MediumT { float medium_transmittance[]; };
layout(std430, set = 0, binding = 20) readonly buffer Sun { float sun_irradiance[]; };
layout(std430, set = 0, binding = 21) readonly buffer Sky { float sky_radiance[]; };
layout(std430, set = 0, binding = 22) readonly buffer SkyTable { float sky_table[]; };
layout(std430, set = 0, binding = 23) writeonly buffer Top { float out_top[]; };
layout(std430, set = 0, binding = 24) writeonly buffer Bottom { float out_bottom[]; };
layout(std430, set = 0, binding = 25) writeonly buffer DirectTop { float out_direct_top[]; };
layout(std430, set = 0, binding = 26) writeonly buffer DirectBottom { float out_direct_bottom[]; };
layout(std430, set = 0, binding = 27) writeonly buffer Sunlit { float out_sunlit[]; };
layout(std430, set = 0, binding = 28) readonly buffer InstanceLw { float instance_lw_radiance[]; };
layout(std430, set = 0, binding = 29) readonly buffer InstanceEmissivity { float instance_emissivity[]; };
layout(std430, set = 0, binding = 30) readonly buffer PrimitiveTemperatures { float primitive_temperature[]; };
layout(std430, set = 0, binding = 31) readonly buffer PrimitiveEmissivities { float primitive_emissivity[]; };
layout(std430, set = 0, binding = 32) readonly buffer Texcoords { vec4 texcoords[]; };
layout(std430, set = 0, binding = 43) readonly buffer PrimitiveOffsets { int primitive_offsets[]; };
// Transport error bits of walks the media cannot be traced through.
layout(std430, set = 0, binding = 44) buffer ErrorWord { uint error_word; };
// The running sums (top, bottom) of the submission's items between their
// submissions, by item from first_item.
layout(std430, set = 0, binding = 45) buffer Carry { dvec2 carry[]; };
// 46: per medium of the run's tables, 1 when the tables give its optics.
layout(std430, set = 0, binding = 46) readonly buffer MediumOpticsGiven { uint medium_optics_given[]; };

#define VORN_SHADING_BINDINGS_DEFINED
#define VORN_BINDING_PROPERTY_FIELDS 33
#define VORN_BINDING_SURFACE_CLOSURES 34
#define VORN_BINDING_THERMAL_CLOSURES 35
#define VORN_BINDING_TEXTURES 36
#define VORN_BINDING_TEXTURE_VALUES 37
#define VORN_BINDING_TEXTURE_WAVELENGTHS 38
#define VORN_BINDING_STATE_FIELD_RESOURCES 39
#define VORN_BINDING_STATE_FIELD_VALUES 40
#define VORN_BINDING_SHADING_TABLES 41
#define VORN_BINDING_PRIMITIVE_SIF 42

// Word 25 of the shading tables: the scene's band count, the stride of its
// material spectra (the run's bands are its first n_bands).
int shading_band_count();
int shading_spectral_length() { return pc.spectral_length; }

#include "surface_shading.glsl"

int shading_band_count() { return shading_tables[25]; }

#include "../../../core/transport/subset/leaf_scatter.glsl"

const float kClosestHitTnear = 1e-4;
const float kClosestHitTfar = 1e30;
const float kMediumStep = kLeafRrtStep;
const float kInvPi = 0.31830987;
const float kStefanBoltzmann = 5.6703744e-8;

#include "scene_hit_record.glsl"

// Words 25 on of the shading tables are this run's (see turbid_leaf_rrt.cpp).
int media_record_count() { return shading_tables[26]; }
int primitive_temperature_count() { return shading_tables[30]; }
int primitive_emissivity_count() { return shading_tables[31]; }
// 0: the run's tables give the optics of every medium they hold.
int medium_optics_flag_count() { return shading_tables[32]; }
int media_map_entries() { return material_medium.length(); }
int media_band_count() { return pc.n_bands; }
int media_repetitions() { return max(pc.repetitions, 0); }
float media_cell_x() { return pc.cell_x; }
float media_cell_y() { return pc.cell_y; }
float media_top_z() { return intBitsToFloat(shading_tables[29]); }

#define VORN_MEDIA
#include "scene_trace.glsl"
#include "media_tracer.glsl"

uint64_t rng_state;
uint64_t rng_increment;

ShadingQuery bare_query(vec3 p, int band, bool back) {
    ShadingQuery q;
    q.position = p;
    q.texcoord = vec2(0.0);
    q.duv = vec4(0.0);
    q.dp = vec4(0.0);
    q.local_primitive = -1;
    q.global_primitive = -1;
    q.band = band;
    q.wavelength = band_wavelength(band);
    q.has_texcoords = false;
    q.back_face = back;
    return q;
}

// Optics of `material` for the query; for a mesh surface (`surface`) that is
// RPV or water also its face in the frame about the facing normal nf.
LeafCollisionOptics material_optics(int material, ShadingQuery q, bool surface, vec3 nf, inout DirectionalFace face) {
    if (material < 0 || material >= pc.n_materials) return leaf_collision_optics(false, 0.0, 0.0);
    const OpticalMaterialRecord m = materials[material];
    const Closure c = resolve_surface_closure(m, q);
    const int model = material_model(m);
    if (surface && (model == kModelRpv || model == kModelWater)) {
        face = directional_face_about(model, c, q.back_face, nf);
    }
    return leaf_collision_optics(c.valid, c.side_reflectance, c.transmittance);
}

// Optics of a leaf of `medium`: the run's tables for media below n_media
// whose optics they give, else the medium's material.
bool medium_optics_from_tables(int medium) {
    if (medium < 0 || medium >= pc.n_media) return false;
    const int flags = medium_optics_flag_count();
    return flags == 0 || (medium < flags && medium_optics_given[medium] != 0u);
}

// Optics at a scattering event: of a leaf of `medium` at p (leaf), else of
// the mesh surface of `hit` (for an RPV or water one also its face about the
// facing normal nf); of the back side when `back`. Both kinds reach the
// material's closure through one call, so the shader holds one copy of it.
LeafCollisionOptics leaf_event_optics(bool leaf, int medium, vec3 p, Hit hit, bool back, int band, int key, vec3 nf,
                                      out DirectionalFace face) {
    face = DirectionalFace(kModelNone, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, false, false);
    int material;
    ShadingQuery q;
    if (leaf) {
        if (medium_optics_from_tables(medium)) {
            const int i = medium * pc.n_bands + band;
            const float r = back ? medium_back_reflectance[i] : medium_reflectance[i];
            return leaf_collision_optics(true, r, medium_transmittance[i]);
        }
        if (medium < 0 || medium >= media_record_count()) return leaf_collision_optics(false, 0.0, 0.0);
        material = media[medium].material_id;
        q = bare_query(p, band, back);
    } else {
        material = hit.material;
        q = bare_query(hit.position, band, back);
        q.texcoord = hit.texcoord;
        q.has_texcoords = hit.has_texcoord;
        q.local_primitive = hit.primitive;
        q.global_primitive = hit.global_primitive;
    }
    return material_optics(material, q, !leaf, nf, face);
}

LeafCollisionOptics leaf_optics_of(int medium, vec3 p, int band, bool flipped, int key) {
    Hit none;
    DirectionalFace face;
    return leaf_event_optics(true, medium, p, none, flipped, band, key, vec3(0.0, 0.0, 1.0), face);
}

int leaf_angle_type(int medium) { return medium >= 0 && medium < media_record_count() ? media[medium].leaf_angle_type : 0; }

float instance_emissivity_of(int i) {
    const float e =
        i >= 0 && i < shading_tables[kTableInstances] && shading_tables[27] != 0 ? instance_emissivity[i] : kLeafRrtEmissivity;
    return clamp(e, 0.0, 1.0);
}

bool instance_emission_of(int i, out float e) {
    e = 0.0;
    if (i < 0 || i >= shading_tables[kTableInstances] || shading_tables[28] == 0) return false;
    e = instance_lw_radiance[i];
    return true;
}

// The scene's per-primitive thermal state, where it has one for g.
bool primitive_temperature_of(int g, out float kelvin) {
    kelvin = 0.0;
    if (g < 0 || g >= primitive_temperature_count()) return false;
    kelvin = primitive_temperature[g];
    return true;
}
bool primitive_emissivity_of(int g, out float e) {
    if (g < 0 || g >= primitive_emissivity_count()) return false;
    e = primitive_emissivity[g];
    return true;
}

float leaf_sky(vec3 d, int band) {
    if (pc.has_sky_table != 0u) {
        if (512 * (band + 1) > pc.sky_table_length || d.z <= 0.0) return 0.0;
        const SkyTableCell cell = sky_table_cell(d.x, d.y, d.z);
        const int r0 = 512 * band + 32 * cell.row;
        const int r1 = r0 + 32;
        return sky_table_blend(sky_table[r0 + cell.column], sky_table[r0 + cell.next_column],
                               sky_table[r1 + cell.column], sky_table[r1 + cell.next_column], cell);
    }
    return sky_radiance[band];
}

Hit closest(vec3 o, vec3 d, float t_near, out bool found) {
    Hit h;
    found = trace_closest(o, d, t_near, false, h);
    if (found) h = surface_on_boundary(h, d);
    return h;
}

// What the walk reads of the run.
vec3 leaf_sun() { return vec3(pc.sun_x, pc.sun_y, pc.sun_z); }
int leaf_max_depth() { return pc.max_depth; }
bool leaf_thermal() { return pc.thermal != 0u; }
float leaf_sun_irradiance(int band) { return sun_irradiance[band]; }
uint containing_media(vec3 p, vec3 d, float t_near, out ActiveMediumList list) {
    return containing_media_of_steps(p, d, t_near, list);
}

#include "../../../core/transport/subset/leaf_sun_beam.glsl"
#include "../../../core/transport/subset/leaf_walk.glsl"

void main() {
    const uint group = gl_WorkGroupID.y * pc.dispatch_width + gl_WorkGroupID.x;
    const uint id = pc.first_item + group * 64u + gl_LocalInvocationID.x;
    const uint n = pc.n;
    if (id >= pc.end_item || id >= n * uint(pc.n_bands)) return;
    const int s = int(id % n);
    const int band = int(id / n);

    // leaf_sample_at
    const vec3 position = sample_positions[s].xyz;
    const vec3 normal = normalize3(sample_normals[s].xyz);
    const int medium = sample_medium[s];
    const int key = sample_instance[s];
    ActiveMediumList regions;
    regions.count = 0;
    const int first = active_offsets[s], last = active_offsets[s + 1];
    if (first < last) {
        for (int i = first; i < last && regions.count < kMaxOverlappingMedia; ++i)
            append_active_medium(regions, active_medium_ids[i], active_instance_ids[i]);
    } else if (medium >= 0) {
        append_active_medium(regions, medium, key);
    }

    float Af, Ab;
    leaf_sample_absorptance(medium, key, position, band, Af, Ab);
    uint failure = 0u;
    double top = 0.0lf, bottom = 0.0lf;
    if (pc.first_ray > 0) {
        top = carry[id - pc.first_item].x;
        bottom = carry[id - pc.first_item].y;
    }
    // The rays' walks (two per ray, one stream per ray) and then, with the
    // item's last rays, the direct sun's beam, all through one call: lavapipe
    // compiles a whole traversal at each query site, so the shader holds one
    // copy of the walk.
    const bool last_rays = pc.end_ray >= pc.rays_per_sample;
    const int walks = 2 * max(pc.end_ray - pc.first_ray, 0) + (last_rays ? 1 : 0);
    float up = 0.0, down = 0.0;
    bool direct = false;
    LeafSunBeam beam;
    VORN_DONT_UNROLL for (int k = 0; k < walks; ++k) {
        const int j = pc.first_ray + k / 2;
        const int walk = j < pc.end_ray ? (k & 1) : kLeafWalkSun;
        // A failed ray ends the item's rays; the direct sun waits for them all.
        if (walk != kLeafWalkBottom && failure != 0u) break;
        if (walk == kLeafWalkTop) {
            // leaf_ray_rng: sequence 1 of the hashed (sample, band, ray) start.
            pcg32_seed(rng_state, rng_increment, element_sample_seed(int64_t(s) * int64_t(pc.n_bands) + band, j), 1ul);
            if (pc.seed != 0u) pcg32_seed(rng_state, rng_increment, rng_state, uint64_t(pc.seed) + 1ul);
        }
        if (walk == kLeafWalkSun) {
            if (!leaf_rrt_has_sun(band)) break;
            direct = true;
        }
        const float value =
            leaf_rrt_sample_walk(walk, position, normal, regions, band, rng_state, rng_increment, failure, beam);
        if (walk == kLeafWalkTop) {
            up = value;
        } else if (walk == kLeafWalkBottom) {
            down = value;
            top += double(up);
            bottom += double(down);
        }
    }
    if (!last_rays) {
        carry[id - pc.first_item] = dvec2(top, bottom);
        if (failure != 0u) atomicOr(error_word, failure);
        return;
    }
    const double w = 3.1415927lf / double(pc.rays_per_sample);
    LeafRrtBand absorbed;
    absorbed.top = float(top * w * double(Af));
    absorbed.bottom = float(bottom * w * double(Ab));
    absorbed.direct_top = 0.0;
    absorbed.direct_bottom = 0.0;
    absorbed.sunlit = 0.0;
    if (direct) leaf_rrt_direct_of_beam(normal, band, beam, Af, Ab, absorbed);
    if (failure != 0u) atomicOr(error_word, failure);
    const uint i = uint(band) * n + uint(s);
    out_top[i] = absorbed.top;
    out_bottom[i] = absorbed.bottom;
    out_direct_top[i] = absorbed.direct_top;
    out_direct_bottom[i] = absorbed.direct_bottom;
    if (band == 0) out_sunlit[s] = absorbed.sunlit;
}
