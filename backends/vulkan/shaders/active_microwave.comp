#version 460
// The microwave wavefront: one invocation per ray, in three passes over the
// same rays (word 4 of the push block). Pass 0 starts each ray's state in
// the scratch buffer, pass 1 traces its path through the scene's soil and
// trunk surfaces (core/transport/subset/microwave_path_loop.glsl, the text
// the CUDA programs run too; in a repetitive scene through the tile's walls,
// core/transport/subset/microwave_tile_trace.glsl), pass 2 writes its four
// values. What the values mean and
// how the tables are laid out: the docstring of run_microwave_wavefront
// (backends/vulkan/bind_lidar_microwave.cpp).
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require

#include "common_subset.glsl"
#include "../../../core/physics/subset/vector.glsl"
#include "../../../core/physics/subset/ray_offset.glsl"
#include "../../../core/physics/subset/periodic_cell.glsl"
#include "../../../core/physics/subset/pcg32.glsl"
#include "../../../core/physics/subset/microwave_path.glsl"
#include "../../../core/transport/subset/microwave_path_records.glsl"

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

// One scene triangle, 32 bytes: its unit geometric normal, then its
// material and the world primitive that the structure holds at this
// record's place (the structures keep each mesh's triangles in an order of
// their own).
struct MicrowavePrimitive {
    vec4 normal;
    ivec4 material_world;
};

// A ray's state between the passes and the submissions of its samples, 160
// bytes: origin (w: 1 while the path goes on), unit direction, the sum of
// the passive samples traced so far, the active backscatter, the passive
// random stream (state, increment: low and high words) and the samples
// traced so far (x).
struct MicrowaveRayState {
    vec4 origin;
    vec4 direction;
    vec4 passive;
    vec4 backscatter;
    uvec4 stream;
    uvec4 progress;
    vec4 unused[4];
};

layout(set = 0, binding = 0) uniform accelerationStructureEXT scene;
layout(std430, set = 0, binding = 1) readonly buffer Origins { vec4 origins[]; };
layout(std430, set = 0, binding = 2) readonly buffer Directions { vec4 directions[]; };
layout(std430, set = 0, binding = 3) readonly buffer Primitives { MicrowavePrimitive primitives[]; };
layout(std430, set = 0, binding = 4) readonly buffer InstanceOffsets { int instance_first_primitive[]; };
layout(std430, set = 0, binding = 5) readonly buffer MaterialMap { int medium_of_material[]; };
layout(std430, set = 0, binding = 6) readonly buffer PassiveSoil { float passive_soil[]; };
layout(std430, set = 0, binding = 7) readonly buffer ActiveSoil { float active_soil[]; };
layout(std430, set = 0, binding = 8) readonly buffer SmoothSoil { float smooth_soil[]; };
layout(std430, set = 0, binding = 9) readonly buffer Vegetation { vec4 vegetation_records[]; };
layout(std430, set = 0, binding = 10) readonly buffer Lookup { uvec4 lookup_records[]; };
layout(std430, set = 0, binding = 11) readonly buffer Mueller { float mueller[]; };
layout(std430, set = 0, binding = 12) readonly buffer CosineCdf { float cosine_cdf[]; };
layout(std430, set = 0, binding = 13) readonly buffer AzimuthCdf { float azimuth_cdf[]; };
layout(std430, set = 0, binding = 14) readonly buffer TrunkResponse { float trunk_response[]; };
layout(std430, set = 0, binding = 15) readonly buffer Trunks { vec4 trunk_records[]; };
layout(std430, set = 0, binding = 16) readonly buffer TrunkDihedral { float trunk_dihedral[]; };
layout(std430, set = 0, binding = 17) readonly buffer DihedralGround { float dihedral_ground[]; };
// A status word for the whole submission (unused), the scene's highest
// point (written by the host with the cleared status), then the rays of the
// submission from its first.
layout(std430, set = 0, binding = 18) buffer Scratch {
    uint status;
    float scene_top_z;
    uint status_unused[2];
    MicrowaveRayState state[];
};
layout(std430, set = 0, binding = 19) writeonly buffer Results { vec4 results[]; };

// 64 bytes, pinned by backends/vulkan/workflows/microwave.h.
layout(push_constant) uniform MicrowavePush {
    uint ray_end;  // one past the submission's last ray
    uint pass_index;
    uint active_mode;
    int max_depth;
    int soil_count;
    int vegetation_count;
    int table_size;
    uint sample_end;  // passive: the samples each ray has traced after this submission, at most
    int repetitions;
    uint dispatch_width;  // work groups along x
    int trunk_count;
    uint first_ray;  // the submission's first ray
    float air_temperature;
    float atmosphere_tau;
    float cell_x;
    float cell_y;
} pc;

// Index of value `column` of `columns` per entry, entry `entry` of medium `medium`.
uint table_index(int medium, int entry, int columns, int column) {
    return (uint(medium) * uint(pc.table_size) + uint(entry)) * uint(columns) + uint(column);
}

// The hooks of the shared path (microwave_path_loop.glsl). A hit's surface
// is its material's medium: soils first, then vegetation, then trunks; -1
// for none.
int trunk_first() { return pc.soil_count + pc.vegetation_count; }

bool is_soil(int medium) { return medium >= 0 && medium < pc.soil_count; }

bool is_vegetation(int medium) { return medium >= pc.soil_count && medium < trunk_first(); }

// The medium of the structure's primitive `held` of instance `instance`
// (-1 for none), its normal and its world primitive.
int medium_of_primitive(int instance, int held, out vec3 normal, out int world) {
    world = primitives[instance_first_primitive[instance] + held].material_world.y;
    const MicrowavePrimitive prim = primitives[world];
    normal = prim.normal.xyz;
    return medium_of_material[prim.material_world.x];
}

// What a query looks for: the closest surface; the closest that is not a
// vegetation face, seeing every one of several coincident faces; every
// vegetation face in the span, into a face set.
const int kQueryClosest = 0;
const int kQueryPastVegetation = 1;
const int kQueryFaces = 2;

// The query of `mode` along o + t d, t in [t_near, t_far].
bool scene_query(vec3 o, vec3 d, float t_near, float t_far, int mode, out MicrowavePathHit hit, out float t,
                 inout MicrowaveFaceSet faces) {
    rayQueryEXT q;
    rayQueryInitializeEXT(q, scene, mode == kQueryClosest ? gl_RayFlagsOpaqueEXT : gl_RayFlagsNoOpaqueEXT, 0xFF, o,
                          t_near, d, t_far);
    // Opaque, the query hands out no candidates.
    while (rayQueryProceedEXT(q)) {
        if (rayQueryGetIntersectionTypeEXT(q, false) != gl_RayQueryCandidateIntersectionTriangleEXT) continue;
        vec3 n;
        int world;
        const int m = medium_of_primitive(rayQueryGetIntersectionInstanceCustomIndexEXT(q, false),
                                          rayQueryGetIntersectionPrimitiveIndexEXT(q, false), n, world);
        if (!is_vegetation(m)) {
            if (mode == kQueryPastVegetation) rayQueryConfirmIntersectionEXT(q);
        } else if (mode == kQueryFaces) {
            microwave_faces_add(faces, world, 0, int(rayQueryGetIntersectionInstanceIdEXT(q, false)), m,
                                rayQueryGetIntersectionTEXT(q, false));
        }
    }
    if (rayQueryGetIntersectionTypeEXT(q, true) != gl_RayQueryCommittedIntersectionTriangleEXT) return false;
    int world;
    hit.surface = medium_of_primitive(rayQueryGetIntersectionInstanceCustomIndexEXT(q, true),
                                      rayQueryGetIntersectionPrimitiveIndexEXT(q, true), hit.normal, world);
    hit.other = -1;
    t = rayQueryGetIntersectionTEXT(q, true);
    hit.position = o + d * t;
    hit.direction = d;
    return true;
}

// The hooks of the tile's walk (microwave_tile_trace.glsl): the closest
// surface of the scene as built, or the vegetation faces of a span, and
// whether a surface bounds a vegetation medium. Every query is made at one
// place: lavapipe compiles a whole traversal at each.
bool microwave_scene_hit(vec3 o, vec3 d, float t_near, float t_far, bool count, out MicrowavePathHit hit,
                         out float t, inout MicrowaveFaceSet faces) {
    vec3 from = o;
    float near = t_near, far = t_far;
    int mode = count ? kQueryFaces : kQueryClosest;
    [[dont_unroll]] for (int k = 0; k < 2; ++k) {
        MicrowavePathHit found;
        float t_found;
        const bool met = scene_query(from, d, near, far, mode, found, t_found, faces);
        if (mode == kQueryFaces) return false;
        if (mode == kQueryPastVegetation) {
            if (met) {
                hit = found;
                t = t - kMicrowaveRayTnear + t_found;
            }
            break;
        }
        if (!met) return false;
        hit = found;
        t = t_found;
        // A hull face lying on a surface (a canopy standing on the ground) is
        // met as that surface: the nearest other surface just around it.
        if (!is_vegetation(hit.surface)) break;
        from = hit.position - d * kMicrowaveRayTnear;
        near = 0.0;
        far = 2.0 * kMicrowaveRayTnear;
        mode = kQueryPastVegetation;
    }
    return true;
}

bool microwave_hull_face(MicrowavePathHit hit) { return is_vegetation(hit.surface); }

#include "../../../core/transport/subset/microwave_tile_trace.glsl"

// Through the walls of a repetitive scene.
bool microwave_path_trace(vec3 o, vec3 d, out MicrowavePathHit hit) {
    float distance;
    return microwave_tile_trace(o, d, pc.repetitions, pc.cell_x, pc.cell_y, scene_top_z, hit, distance);
}

float microwave_path_background() { return kCosmicBackgroundKelvin; }

// Every surface reflects with its two reflectivities.
bool microwave_path_reflection(MicrowavePathHit hit, float c, out MicrowaveMueller m) {
    m = microwave_mueller_identity();
    return false;
}

int microwave_path_emission(MicrowavePathHit hit, float c, out MicrowaveRow row) {
    const int medium = hit.surface;
    const bool soil = is_soil(medium);
    if (!soil && medium < trunk_first()) return kMicrowaveSurfaceBlack;
    float w;
    const int entry = microwave_table_entry(c, pc.table_size, w);
    for (int p = 0; p < 2; ++p) {
        if (soil) {
            const uint i = table_index(medium, entry, 4, p);
            row.v[p] = microwave_table_blend(passive_soil[i], passive_soil[i + 4u], w);
            row.v[2 + p] = microwave_table_blend(passive_soil[i + 2u], passive_soil[i + 6u], w);
        } else {
            const uint i = table_index(medium - trunk_first(), entry, 4, p);
            row.v[p] = microwave_table_blend(trunk_response[i], trunk_response[i + 4u], w);
            row.v[2 + p] = microwave_table_blend(trunk_response[i + 2u], trunk_response[i + 6u], w);
        }
    }
    return kMicrowaveSurfaceResponds;
}

// Entries per trunk of trunk_dihedral_scattering: [HH, VV] at the cosines
// e / (kDihedralEntries - 1) between the ray and the trunk's axis.
const int kDihedralEntries = 65792;

// The trunk-ground double bounce of a ray meeting a trunk at `hit`: the
// wave the trunk sends on down its specular cone towards the ground (the
// ray's horizontal part turned back), reflected by the soil it meets there
// back along the ray. The ray towards the ground (from o along g); false
// when the cone does not go down.
bool trunk_ground_ray(MicrowavePathHit hit, out vec3 o, out vec3 g) {
    const vec3 d = hit.direction;
    g = normalize3(vec3(-d.x, -d.y, d.z));
    if (!(g.z < 0.0)) return false;
    o = offset_ray_origin(hit.position, dot3(hit.normal, g) < 0.0 ? -hit.normal : hit.normal, g);
    return true;
}

// What that ray met (met, ground) adds to the row of trunk `trunk` met at
// cosine x to its axis: [HH, VV] += the trunk's dihedral term times the
// soil's coherent reflectivity (dihedral_ground_table) at the cosine it
// meets the soil; HV and VH nothing.
void add_trunk_ground(vec3 g, bool met, MicrowavePathHit ground, int trunk, float x, inout MicrowaveRow row) {
    if (!met || !is_soil(ground.surface)) return;
    float wt, wg;
    const int et = microwave_table_entry(x, kDihedralEntries, wt);
    const int eg = microwave_table_entry(dot3(g, ground.normal), pc.table_size, wg);
    for (int p = 0; p < 2; ++p) {
        const uint t = (uint(trunk) * uint(kDihedralEntries) + uint(et)) * 2u + uint(p);
        const uint s = table_index(ground.surface, eg, 2, p);
        row.v[3 * p] += microwave_table_blend(trunk_dihedral[t], trunk_dihedral[t + 2u], wt) *
                        microwave_table_blend(dihedral_ground[s], dihedral_ground[s + 2u], wg);
    }
}

// A surface's single-bounce backscatter. Soil: active_soil_table at the
// cosine to the surface's normal. Trunk: trunk_response_table, in active
// mode the trunk's backscatter per ray (_evaluate_microwave_trunk,
// active=True) at the cosine x between the ray and the trunk's axis (trunk
// parameters 4 to 6); `trunk` its table (-1 for a soil).
bool surface_backscatter(MicrowavePathHit hit, float c, out MicrowaveRow row, out int trunk, out float x) {
    const int medium = hit.surface;
    const bool soil = is_soil(medium);
    trunk = -1;
    x = c;
    if (!soil && medium < trunk_first()) return false;
    int table = medium;
    if (!soil) {
        table = medium - trunk_first();
        trunk = table;
        const vec3 axis = trunk_records[2 * table + 1].xyz;
        x = length_squared3(axis) > 0.0 ? dot3(hit.direction, normalize3(axis)) : 0.0;
    }
    float w;
    const int entry = microwave_table_entry(x, pc.table_size, w);
    for (int k = 0; k < 4; ++k) {
        const uint i = table_index(table, entry, 4, k);
        row.v[k] = soil ? microwave_table_blend(active_soil[i], active_soil[i + 4u], w)
                        : microwave_table_blend(trunk_response[i], trunk_response[i + 4u], w);
    }
    return true;
}

// A soil's coherent reflectivity [H, V] at cosine c (smooth_soil_table),
// off which an active path goes on along the mirror ray; only where the
// scene has vegetation media, without which the mirror ray adds nothing.
bool microwave_path_coherent_reflectivity(MicrowavePathHit hit, float c, out MicrowaveRow gamma) {
    gamma.v[2] = 0.0;
    gamma.v[3] = 0.0;
    if (!is_soil(hit.surface) || pc.vegetation_count <= 0) return false;
    float w;
    const int entry = microwave_table_entry(c, pc.table_size, w);
    for (int p = 0; p < 2; ++p) {
        const uint i = table_index(hit.surface, entry, 2, p);
        gamma.v[p] = microwave_table_blend(smooth_soil[i], smooth_soil[i + 2u], w);
    }
    return true;
}

// The path's hook: the single bounce, and for a trunk from max_depth 2 the
// trunk-ground double bounce. (trace_path below runs the same steps with
// its one trace.)
bool microwave_path_backscatter(MicrowavePathHit hit, float c, out MicrowaveRow row) {
    int trunk;
    float x;
    if (!surface_backscatter(hit, c, row, trunk, x)) return false;
    vec3 o, g;
    if (trunk >= 0 && pc.max_depth >= 2 && trunk_ground_ray(hit, o, g)) {
        MicrowavePathHit ground;
        const bool met = microwave_path_trace(o, g, ground);
        add_trunk_ground(g, met, ground, trunk, x, row);
    }
    return true;
}

// The Mueller table of look-up record `record` (vegetation media first,
// then trunks): its extents (0 without one) and key.
void lookup_table(int record, inout MicrowaveVegetation table) {
    const uvec4 l0 = lookup_records[2 * record], l1 = lookup_records[2 * record + 1];
    const int n_cti = int(l1.z);
    const bool tabled = n_cti > 0 && l0.y > 0u;
    table.n_cti = tabled ? n_cti : 0;
    table.n_cts = tabled ? int(l0.w) / n_cti : 0;
    table.n_dphi = tabled ? int(l1.y / l0.w) : 0;
    table.key = record;
}

// A vegetation medium's record: 0 extinction H (1/m), 1 albedo, 2
// temperature (K), 6 extinction V, 7 extinction of U and V; its look-up
// record: offset and count in the Mueller table, the cosine CDF and the
// azimuth CDF, then n_cti (the CDFs' counts give n_cts and n_dphi).
bool microwave_path_vegetation(int surface, out MicrowaveVegetation veg) {
    if (!is_vegetation(surface)) return false;
    const int v = surface - pc.soil_count;
    const vec4 a = vegetation_records[2 * v], b = vegetation_records[2 * v + 1];
    veg.kappa_h = a.x;
    veg.albedo = a.y;
    veg.kelvin = a.z;
    veg.kappa_v = b.z;
    veg.kappa_x = b.w;
    lookup_table(v, veg);
    return true;
}

// A trunk with a Mueller table (its look-up record after the vegetation
// media's) scatters diffusely through it at its temperature.
bool microwave_path_surface_table(MicrowavePathHit hit, out MicrowaveVegetation table) {
    table = microwave_no_vegetation();
    if (hit.surface < trunk_first()) return false;
    const int t = hit.surface - trunk_first();
    lookup_table(pc.vegetation_count + t, table);
    table.kelvin = trunk_records[2 * t].w;
    return table.n_cti > 0;
}

float microwave_path_lut(int key, int table, int index) {
    const uvec4 l0 = lookup_records[2 * key], l1 = lookup_records[2 * key + 1];
    if (table == 0) return mueller[l0.x + uint(index)];
    if (table == 1) return cosine_cdf[l0.z + uint(index)];
    return azimuth_cdf[l1.x + uint(index)];
}

#include "../../../core/transport/subset/microwave_path_loop.glsl"

// The samples a passive ray averages: its direction's w, at least 1.
uint ray_samples(uint ray) {
    const float w = directions[ray].w;
    return w >= 2.0 ? uint(min(w, 16777216.0)) : 1u;
}

uvec2 words_of(uint64_t v) { return uvec2(uint(v & 0xFFFFFFFFul), uint(v >> 32)); }

uint64_t value_of(uvec2 words) { return uint64_t(words.x) | (uint64_t(words.y) << 32); }

void start_ray(uint ray, uint slot) {
    const vec3 o = origins[ray].xyz;
    const vec3 d = normalize3(directions[ray].xyz);
    // A ray without a finite direction or origin sees nothing.
    const bool alive = length_squared3(d) > 0.0 && is_finite3(d) && is_finite3(o);
    MicrowaveRayState s;
    s.origin = vec4(o, alive ? 1.0 : 0.0);
    s.direction = vec4(d, 0.0);
    s.passive = vec4(0.0);
    s.backscatter = vec4(0.0);
    // Each ray's own stream, whatever batch it comes in and however its
    // samples are split between submissions.
    MicrowaveRng rng;
    pcg32_seed(rng.state, rng.increment, uint64_t(ray) * 0x9E3779B97F4A7C15ul + 0x2545F4914F6CDD1Dul, uint64_t(ray));
    s.stream = uvec4(words_of(rng.state), words_of(rng.increment));
    s.progress = uvec4(0u);
    for (int k = 0; k < 4; ++k) s.unused[k] = vec4(0.0);
    state[slot] = s;
}

// The ray's path, the shared steps of microwave_path_loop.glsl (passive:
// its samples one after another, up to pc.sample_end in this submission;
// active: the backscatter path, on along the mirror ray off a soil, and for
// a trunk from max_depth 2 the trunk-ground ray) with the one scene trace
// of the shader at one place: lavapipe compiles a whole traversal at each.
void trace_path(uint ray, uint slot) {
    MicrowaveRayState s = state[slot];
    if (s.origin.w == 0.0) return;
    const vec3 o = s.origin.xyz, d = s.direction.xyz;
    const bool active_run = pc.active_mode != 0u;
    uint done = s.progress.x;
    const uint last = active_run ? 1u : min(ray_samples(ray), pc.sample_end);
    if (!active_run && done >= last) return;
    MicrowaveRng rng;
    rng.state = value_of(s.stream.xy);
    rng.increment = value_of(s.stream.zw);
    const vec3 h0 = microwave_vertical_h(d);
    vec4 sum = s.passive;
    MicrowavePassiveState passive = microwave_passive_start(o, d, h0);
    bool passive_on = true;
    MicrowaveBackscatterState back = microwave_backscatter_start(o, d);
    // The trunk-ground ray (from ground_o along ground_d) of the trunk
    // `trunk` met at cosine x to its axis, whose row it adds to.
    bool ground = false;
    vec3 ground_o = o, ground_d = d;
    int trunk = -1;
    float x = 0.0;
    MicrowaveRow surface;
    [[dont_unroll]] while (!(active_run && pc.max_depth < 1)) {
        vec3 ray_o, ray_d;
        if (active_run) {
            if (!ground && !(back.crossings < kMicrowaveMaxCrossings)) break;
            ray_o = ground ? ground_o : back.o;
            ray_d = ground ? ground_d : back.d;
        } else {
            if (!passive_on || !microwave_passive_going(passive, pc.max_depth)) {
                const MicrowaveRow r = passive.total;
                sum += vec4(r.v[0], r.v[1], r.v[2], r.v[3]);
                if (++done >= last) break;
                passive = microwave_passive_start(o, d, h0);
                passive_on = true;
                continue;
            }
            ray_o = passive.o;
            ray_d = passive.d;
        }
        MicrowavePathHit hit;
        const bool met = microwave_path_trace(ray_o, ray_d, hit);
        if (!active_run) {
            passive_on = microwave_passive_step(passive, met, hit, pc.air_temperature, pc.atmosphere_tau, rng);
            continue;
        }
        if (ground) {
            add_trunk_ground(ground_d, met, hit, trunk, x, surface);
            microwave_backscatter_add(back, surface);
            break;
        }
        float c = 0.0;
        const int next = microwave_backscatter_step(back, met, hit, c);
        if (next == kMicrowaveBackscatterOn) continue;
        if (next == kMicrowaveBackscatterSurface) {
            if (surface_backscatter(hit, c, surface, trunk, x)) {
                if (trunk >= 0 && pc.max_depth >= 2 && trunk_ground_ray(hit, ground_o, ground_d)) {
                    ground = true;
                    continue;
                }
                microwave_backscatter_add(back, surface);
            }
            MicrowaveRow gamma;
            if (pc.max_depth >= 2 && microwave_path_coherent_reflectivity(hit, c, gamma)) {
                microwave_backscatter_mirror(back, hit, c, gamma);
                continue;
            }
        }
        break;
    }
    if (active_run) {
        const MicrowaveRow r = back.sigma;
        s.backscatter = vec4(r.v[0], r.v[1], r.v[2], r.v[3]);
    } else {
        s.passive = sum;
        s.progress.x = done;
        s.stream = uvec4(words_of(rng.state), words_of(rng.increment));
    }
    state[slot] = s;
}

void main() {
    const uint slot = (gl_WorkGroupID.y * pc.dispatch_width + gl_WorkGroupID.x) * 64u + gl_LocalInvocationID.x;
    const uint ray = pc.first_ray + slot;
    if (ray >= pc.ray_end) return;
    if (pc.pass_index == 0u) {
        start_ray(ray, slot);
    } else if (pc.pass_index == 1u) {
        trace_path(ray, slot);
    } else {
        const MicrowaveRayState s = state[slot];
        results[ray] = pc.active_mode != 0u ? s.backscatter : s.passive / float(ray_samples(ray));
    }
}
