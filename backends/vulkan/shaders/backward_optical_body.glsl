// The body of the backward radiance images: built-in surfaces whose closures
// resolve through surface_shading.glsl (flat per-band closures, Property
// fields, textures, StateFields), and with VORN_MEDIA the media path of
// backward_optical_media.glsl. trace_backward_sample follows one sample's
// camera path, step for step as core/transport/backward_path.h (media:
// media_path.h); the ray-query variants (main below) and the wavefront trace
// stage call it. Its loops, and those of the media path, stay rolled
// (VORN_DONT_UNROLL): unrolled to their array sizes they about double the
// time lavapipe takes to compile a first image.
#ifndef VORN_BACKWARD_OPTICAL_BODY_GLSL
#define VORN_BACKWARD_OPTICAL_BODY_GLSL

#include "common_subset.glsl"
#include "../../../core/physics/subset/vector.glsl"
#include "../../../core/physics/subset/shading_frame.glsl"
#include "../../../core/physics/subset/camera.glsl"
#include "../../../core/physics/subset/texcoord_gradients.glsl"
#include "../../../core/physics/subset/periodic_cell.glsl"
#include "../../../core/physics/subset/ray_offset.glsl"
#include "../../../core/physics/subset/pcg32.glsl"
#include "../../../core/physics/subset/russian_roulette.glsl"
#include "../../../core/physics/subset/planck.glsl"
#include "../../../core/physics/subset/diffuse_bsdf.glsl"
#include "../../../core/physics/subset/rpv_bsdf.glsl"
#include "../../../core/physics/subset/water_bsdf.glsl"
#include "../../../core/physics/subset/sky_table.glsl"
#include "../../../core/physics/subset/parametric_sky.glsl"
#include "backward_optical_records.glsl"

layout(set = 0, binding = 0) uniform accelerationStructureEXT scene;
layout(std430, set = 0, binding = 1) readonly buffer Positions { vec4 positions[]; };
layout(std430, set = 0, binding = 2) readonly buffer Normals { vec4 normals[]; };
layout(std430, set = 0, binding = 3) readonly buffer Triangles { uvec4 triangles[]; };
layout(std430, set = 0, binding = 4) readonly buffer Meshes { ivec4 meshes[]; };
layout(std430, set = 0, binding = 5) readonly buffer Instances { OpticalInstanceRecord instances[]; };
layout(std430, set = 0, binding = 6) readonly buffer Materials { OpticalMaterialRecord materials[]; };
layout(std430, set = 0, binding = 7) readonly buffer Spectral { float spectral[]; };
layout(std430, set = 0, binding = 8) buffer Film { float film[]; };
layout(std430, set = 0, binding = 9) readonly buffer Params { int params[64]; };
layout(std430, set = 0, binding = 10) readonly buffer PrimitiveOffsets { int primitive_offsets[]; };
layout(std430, set = 0, binding = 11) readonly buffer PrimitiveThermal { float primitive_thermal[]; };
layout(std430, set = 0, binding = 16) buffer Deviation { float deviation[]; };
layout(std430, set = 0, binding = 17) buffer Events { float events[]; };
layout(std430, set = 0, binding = 18) buffer Orders { float orders[]; };
// Per vertex, aligned with the positions: u, v, 1 when the mesh has texture coordinates, 0.
layout(std430, set = 0, binding = 33) readonly buffer Texcoords { vec4 texcoords[]; };
// Chunk scratch: word 0 counts the closest-hit queries (path segments) of the chunk.
layout(std430, set = 0, binding = 40) buffer ChunkWork { uint chunk_segments; };
layout(std430, set = 0, binding = 45) buffer ErrorWord { uint error_word; };

const float kClosestHitTnear = 1e-4;
const float kClosestHitTfar = 1e30;
const float kSunShadowRayExtent = 1e16;
const float kThroughputCutoff = 1e-6;
const int kCameraRouletteDepth = 5;
const float kConeReceiverSunScale = 0.9806097;
const float kMediumStep = 2e-4;  // a step past a medium boundary or off a leaf

float pf(int offset) { return intBitsToFloat(params[offset / 4]); }
int pi(int offset) { return params[offset / 4]; }
// What surface_shading.glsl reads of the run: the band count and the
// spectral table's length.
int shading_band_count() { return pi(8); }
int shading_spectral_length() { return pi(164); }

#include "surface_shading.glsl"

// ---- random numbers (the host's backward sample stream) ----
uint64_t rng_state;
uint64_t rng_increment;
float next_float() {
    const uint64_t old = rng_state;
    rng_state = pcg32_step(rng_state, rng_increment);
    return pcg32_unit_float(pcg32_output(old));
}
void seed_sample(uint64_t pixel, uint64_t sample_index) {
    pcg32_seed(rng_state, rng_increment, pixel + 1000003ul * sample_index, 7919ul * sample_index + 1ul);
}

// ---- camera ----
CameraModel camera_model() {
    CameraModel c;
    c.type = pi(32);
    c.width = pi(0);
    c.height = pi(4);
    VORN_DONT_UNROLL for (int k = 0; k < 16; ++k) c.xform[k] = pf(48 + 4 * k);
    c.fov = pf(24);
    c.ortho_w = pf(16);
    c.ortho_h = pf(20);
    c.projection_type = pi(36);
    return c;
}

// ---- the periodic cell ----
bool periodic_scene() { return pi(156) > 0 && pf(144) > 0.0 && pf(148) > 0.0; }

// ---- ray queries ----
struct Hit {
    float t;                // distance along the ray from the caller's origin
    int instance;
    vec3 position;
    vec3 normal;            // shading normal, turned to the ray's side
    vec3 geometric_normal;  // turned against the ray
    vec2 texcoord;
    vec3 grad_u, grad_v;    // world gradients of u and v in the triangle's plane
    int material;
    int primitive;
    int global_primitive;
    bool has_texcoord;
    bool back_face;
};

#include "scene_trace.glsl"

// The closest hit up to t_far.
bool closest_hit_within(vec3 origin, vec3 direction, float t_near, float t_far, out Hit h) {
    return trace_closest_within(origin, direction, t_near, t_far, false, h);
}

#include "scene_shadow.glsl"

// The sun's shadow ray, continued through the repeated tiles.
bool sun_occluded(vec3 origin, vec3 direction, float t_far) {
    const int repetitions = periodic_scene() ? int(pf(156)) : 0;
    return occluded_through_tiles(origin, direction, t_far, repetitions, pf(144), pf(148), pf(152));
}


// ---- ray footprints ----
// The shading query of a hit, with the texture-coordinate and position
// derivatives across the pixel when `footprint` is set and they exist.
ShadingQuery hit_query(Hit hit, bool footprint, RayDifferentials r) {
    ShadingQuery q;
    q.position = hit.position;
    q.texcoord = hit.texcoord;
    q.duv = vec4(0.0);
    q.dp = vec4(0.0);
    q.local_primitive = hit.primitive;
    q.global_primitive = hit.global_primitive;
    q.band = 0;
    q.wavelength = 0.0;
    q.has_texcoords = hit.has_texcoord;
    q.back_face = hit.back_face;
    if (!footprint) return q;
    const SurfaceFootprint f = surface_footprint(r, hit.position, hit.geometric_normal, hit.grad_u, hit.grad_v);
    if (f.valid) {
        q.duv = vec4(f.du_dx, f.dv_dx, f.du_dy, f.dv_dy);
        q.dp = vec4(f.dpdx_x, f.dpdx_y, f.dpdy_x, f.dpdy_y);
    }
    return q;
}

void set_band(inout ShadingQuery q, int band) {
    q.band = band;
    q.wavelength = band_wavelength(band);
}

// ---- one pass ----
const int kGroup = 4;
int g_first_band;   // the sample's first band
int g_group_bands;  // and its number of bands
double throughput[kGroup];
double radiance[kGroup];
double components[4 * kGroup];
// The orders below kOrderSlots are summed per pass here; higher ones go
// straight into their planes of binding 18, which this invocation alone
// writes for its pixel and bands (g_film_index: the pixel's first band).
const int kOrderSlots = 8;
double order_values[kOrderSlots * kGroup];
uint g_film_index;

void add(int j, double value, int component, int order) {
    radiance[j] += value;
    if ((pi(240) & 2) != 0) components[component * kGroup + j] += value;
    if ((pi(240) & 4) != 0) {
        const int last = pi(244) + 1;
        const int slot = min(order, last);
        if (slot < kOrderSlots) {
            order_values[slot * kGroup + j] += value;
        } else {
            const uint plane = uint(pi(0)) * uint(pi(4)) * uint(pi(8));
            orders[uint(slot) * plane + g_film_index + uint(j)] += float(value / double(pi(212)));
        }
    }
}

#include "sky_radiance.glsl"

float escape_radiance(vec3 d, int segments, int band) {
    const int mode = pi(160);
    const vec3 sun = vec3(pf(112), pf(116), pf(120));
    if (segments == 0 && mode == 0 && dot3(d, sun) >= kSunConeCosine) {
        return spectral[pi(192) + band] / kSunDiscSolidAngle;
    }
    if (mode == 2) return 0.0;
    // The parametric sky's sun is at fields 128-136.
    return sky_radiance_of(pi(44), pi(204), pi(196), pi(164), vec3(pf(128), pf(132), pf(136)), d, band);
}

// ---- a surface event ----
#ifdef VORN_MEDIA
// The sun seen from a point off a surface, per band of the group: 0 or 1
// through opaque surfaces, a transmittance through media (walked per band
// from `band_origin`, the leaf itself for a leaf, in homogeneous media).
// False when the path cannot be traced on. (Without media the event's one
// shadow ray gives it.)
bool sun_visibility(vec3 o, vec3 band_origin, out float visibility[kGroup]);
// Thermal emission and fluorescence of a leaf (backward_optical_leaf_media.glsl).
bool leaf_wants_sun_fraction(int instance, ThermalClosure t0);
bool leaf_emissivity_held(int instance, out float emissivity);
void add_leaf_emission(Hit leaf, ShadingQuery query, ThermalClosure t0, float emissivity_of[kGroup], int path_events);
#endif
#ifdef VORN_HOMOGENEOUS_MEDIA
// A collision in homogeneous media (backward_optical_media.glsl), before and
// after the sun seen from it.
bool collision_before_sun(int path_events, out bool sun_wanted);
bool collision_after_sun(inout vec3 dir, int segments, int path_events, float visibility[kGroup], bool sun_wanted);
#endif

// The event at a surface hit, or (`leaf`) at a leaf met in a leaf medium, or
// (`collision`, homogeneous media only) at a collision in a homogeneous
// medium at hit.position: fluorescence and thermal emission, the sun
// reflected, transmitted or scattered, then the next direction (for a
// surface or a leaf, origin and dir are moved on, segments counted; a
// collision turns dir only). False when the path ends here. The three share
// the sun's visibility, walked at one place (lavapipe compiles a whole
// traversal at each place a query proceeds).
bool surface_event(Hit hit, bool leaf, bool collision, inout vec3 origin, inout vec3 dir, inout int segments,
                   int path_events, RayDifferentials differentials) {
    const int bands = pi(8);
    const int first_band = g_first_band;
    const int group_bands = g_group_bands;
    const int mode = pi(160);
    const bool thermal = mode == 1;
    const vec3 sun = vec3(pf(112), pf(116), pf(120));
    const bool footprints = shading_tables[kTableFootprints] != 0;

    // What the sun's part below reads of the event.
    OpticalMaterialRecord material;
    bool builtin = false;
    Frame frame;
    vec3 wo = vec3(0.0);
    ShadingQuery query;
    Closure closures[kGroup + 1];
    ThermalClosure thermal0 = invalid_thermal();
    float emissivity_of[kGroup];
    bool averaged = false;  // the band-averaged responses below, when a diffuse transmitter samples with them
    float side = 0.0, transmittance = 0.0;
    float ns = 0.0;
    bool lit = false;
    bool sun_wanted = false;
#ifdef VORN_HOMOGENEOUS_MEDIA
    if (collision && !collision_before_sun(path_events, sun_wanted)) return false;
#endif
    if (!collision) {
        const int m = hit.material;
        if (m < 0 || m >= shading_tables[kTableMaterials]) return false;
        material = materials[m];
        builtin = builtin_surface(material);
        frame = shading_frame(hit.normal);
        wo = to_local(frame, -dir);
        // The camera's differentials describe the first surface only.
        query = hit_query(hit, !leaf && footprints && path_events == 1, differentials);

        // The emissivity of each band as the thermal emission uses it (a leaf
        // region's held one; else the primitive's given one; else the material's
        // thermal closure's, whatever its temperatures), and so as the thermal
        // form reflects 1 - emissivity; negative where the surface has none.
        // The primitive's given values stand for a built-in surface's own.
        const int total = pi(180);
        const bool primitive_given = !leaf && builtin && hit.global_primitive >= 0 && hit.global_primitive < total;
        float held = 0.0;
        bool region_held = false;
        bool emissivity_given = false;
        if (thermal) {
#ifdef VORN_MEDIA
            region_held = leaf && leaf_emissivity_held(hit.instance, held);
#endif
            emissivity_given = primitive_given && (pi(188) & 16) != 0;
            if (emissivity_given) held = primitive_thermal[total + hit.global_primitive];
        }
        VORN_DONT_UNROLL for (int j = 0; j < kGroup; ++j) emissivity_of[j] = -1.0;

        // Everything the event reads of the material resolves at one place
        // (each place inlines every field, texture and StateField lookup), in
        // this order: the closures of the group's bands, then of band 0
        // (sampling); the thermal closure of band 0 (temperatures); the
        // fluorescence of the group's bands (fluorescence-only mode); their
        // emissivities; and the band-averaged responses a diffuse transmitter
        // samples with.
        const bool fluorescence = !leaf && mode == 2 && shading_tables[kTableSifBands] == bands &&
                                  hit.global_primitive >= 0;
        const bool average = !thermal && builtin && material_model(material) == kModelDiffuseTransmitter;
        const int n_closures = group_bands + 1;
        const int n_thermal = n_closures + (thermal ? 1 : 0);
        const int n_fluorescence = n_thermal + (fluorescence ? group_bands : 0);
        const int n_emissivity = n_fluorescence + (thermal ? group_bands : 0);
        const int n_tasks = n_emissivity + (average ? shading_band_count() : 0);
        double sr = 0.0lf, st = 0.0lf;
        averaged = average && surface_closure_exists(material.kind.w) && shading_band_count() > 0;
        VORN_DONT_UNROLL for (int t = 0; t < n_tasks; ++t) {
            int what = kResolveSurface, j = t;
            if (t < n_closures) {
                set_band(query, t < group_bands ? first_band + t : 0);
            } else if (t < n_thermal) {
                what = kResolveThermal;
            } else if (t < n_fluorescence) {
                what = kResolveFluorescence;
                j = t - n_thermal;
                set_band(query, first_band + j);
            } else if (t < n_emissivity) {
                what = kResolveEmissivity;
                j = t - n_fluorescence;
                set_band(query, first_band + j);
            } else {
                what = kResolveSurfaceFields;
                j = t - n_emissivity;
            }
            const bool skip = (what == kResolveSurface && !builtin) ||
                              (what == kResolveEmissivity && (region_held || emissivity_given)) ||
                              (what == kResolveSurfaceFields && !averaged);
            ShadingQuery at = query;
            if (what == kResolveSurfaceFields) set_band(at, j);
            const Resolved r = skip ? Resolved(invalid_closure(), invalid_thermal(), 0.0, false)
                                    : resolve_shading(what, material, at);
            if (what == kResolveSurface) {
                closures[j] = r.closure;
            } else if (what == kResolveThermal) {
                thermal0 = r.thermal;
            } else if (what == kResolveFluorescence) {
                if (r.valid) add(j, double(r.value) * throughput[j], 3, path_events);
            } else if (what == kResolveEmissivity) {
                emissivity_of[j] = region_held || emissivity_given ? held : r.valid ? r.value : -1.0;
            } else if (averaged) {
                averaged = add_band_response(r.closure, sr, st);
            }
        }
        averaged = averaged && band_mean_response(sr, st, shading_band_count(), side, transmittance);

        // The sun reflected or transmitted by the surface (by a leaf, from a
        // step towards the sun).
        ns = dot3(hit.normal, sun);
        lit = mode == 0 && (leaf ? ns != 0.0
                                 : builtin && (material_model(material) == kModelDiffuseTransmitter ? ns != 0.0
                                                                                                  : ns > 0.0));
        // The sun's shadow ray off a surface is traced at one place of the event
        // (lavapipe compiles a whole traversal at each place a query proceeds):
        // for the thermal form's sunlit or shaded temperature and, without
        // media, for the reflected sun; the two belong to different modes.
        // Without a sun every surface is in the shade.
        const bool no_sun = dot3(sun, sun) == 0.0;
        const bool shade_wanted = !leaf && thermal && !(primitive_given && pi(168) != 0) && thermal0.valid &&
                                  thermal0.sunlit_shaded && !no_sun;
#ifdef VORN_MEDIA
        const bool shadow_wanted = shade_wanted;
#else
        const bool shadow_wanted = shade_wanted || lit;
#endif
        const bool sun_blocked =
            shadow_wanted && sun_occluded(offset_ray_origin(hit.position, hit.geometric_normal, sun), sun,
                                          kSunShadowRayExtent);

        // Thermal emission of the surface: at the primitive's given temperature,
        // else at the material's.
        if (!leaf && thermal) {
            const ThermalClosure t0 = thermal0;
            const bool given = primitive_given && pi(168) != 0;
            float temperature = 0.0;
            if (given) {
                temperature = primitive_thermal[hit.global_primitive];
            } else if (!t0.valid) {
                temperature = 0.0;
            } else if (t0.sunlit_shaded) {
                temperature = no_sun || sun_blocked ? t0.shaded_temperature : t0.sunlit_temperature;
            } else {
                temperature = t0.temperature;
            }
            if (temperature > 0.0) {
                VORN_DONT_UNROLL for (int j = 0; j < group_bands; ++j) {
                    set_band(query, first_band + j);
                    if (emissivity_of[j] < 0.0) continue;
                    const double value = double(planck_radiance_nm_float(query.wavelength, temperature)) *
                                         double(emissivity_of[j]) * throughput[j];
                    add(j, value, 3, path_events);
                }
            }
        }

        // The sun, seen through what lies between.
        sun_wanted = lit;
#ifdef VORN_MEDIA
        // A leaf's sunlit fraction is the sun's transmittance to it.
        sun_wanted = sun_wanted || (leaf && thermal && leaf_wants_sun_fraction(hit.instance, thermal0));
#else
        if (sun_blocked) sun_wanted = false;
#endif
    }
    float visibility[kGroup];
    VORN_DONT_UNROLL for (int j = 0; j < kGroup; ++j) visibility[j] = 0.0;
    if (sun_wanted) {
#ifdef VORN_MEDIA
        // From the collision itself, from a step off a leaf, or off a surface.
        const vec3 o = collision ? hit.position
                       : leaf    ? hit.position + sun * kMediumStep
                                 : offset_ray_origin(hit.position, hit.geometric_normal, sun);
        if (!sun_visibility(o, leaf || collision ? hit.position : o, visibility)) return false;
#else
        VORN_DONT_UNROLL for (int j = 0; j < kGroup; ++j) visibility[j] = 1.0;
#endif
    }
#ifdef VORN_HOMOGENEOUS_MEDIA
    if (collision) return collision_after_sun(dir, segments, path_events + 1, visibility, sun_wanted);
#endif
    // The surface's response is evaluated at one place for the sun's
    // direction (pass 0, when lit) and the scattered one (pass 1): each
    // place inlines every surface model.
    vec3 wi = vec3(0.0, 0.0, 1.0);
    float pdf = 1.0;
    bool alive = false;
    VORN_DONT_UNROLL for (int pass = 0; pass < 2; ++pass) {
        const bool sunlight = pass == 0;
        if (sunlight && !lit) continue;
        if (!sunlight) {
#ifdef VORN_MEDIA
            if (leaf) add_leaf_emission(hit, query, thermal0, emissivity_of, path_events);
#endif
            // Scattering: a direction drawn with the band-0 closure.
            const float q1 = next_float();
            const float q2 = next_float();
            const float q3 = next_float();
            if (builtin) {
                wi = sample_surface_bsdf_averaged(material, closures[group_bands], averaged, side, transmittance,
                                                  query, frame.t, frame.b, wo, thermal, q3, q2, q1, pdf);
                if (!(pdf >= 1e-8)) return false;
            }
            if (wi.z == 0.0) return false;
        }
        const vec3 w = sunlight ? to_local(frame, sun) : wi;
        VORN_DONT_UNROLL for (int j = 0; j < group_bands; ++j) {
            if (sunlight && visibility[j] == 0.0) continue;
            // Kirchhoff: in thermal form (never lit) the surface reflects
            // what it does not emit.
            const float f = !thermal ? evaluate_surface_bsdf(material, closures[j], invalid_thermal(), hit.back_face,
                                                             frame.t, frame.b, wo, w, false)
                            : emissivity_of[j] < 0.0 ? 0.0
                                                     : evaluate_thermal_surface(material, emissivity_of[j], wo, w);
            if (sunlight) {
                const double value = double(f) * double(spectral[pi(192) + first_band + j]) * throughput[j] *
                                     double(abs(ns)) * double(visibility[j]);
                add(j, value, leaf ? 1 : 0, path_events);
            } else {
                throughput[j] *= double(f) * double(abs(wi.z)) / double(pdf);
                if (throughput[j] > double(kThroughputCutoff)) alive = true;
            }
        }
    }
    if (!alive) return false;
    if (segments >= kCameraRouletteDepth) {
        float mx = 0.0;
        VORN_DONT_UNROLL for (int j = 0; j < group_bands; ++j) mx = max(mx, float(throughput[j]));
        const float q = roulette_survival(mx);
        const float u = next_float();
        if (q <= u) return false;
        const double inv = 1.0lf / double(q);
        VORN_DONT_UNROLL for (int j = 0; j < group_bands; ++j) throughput[j] *= inv;
    }
    dir = normalize3(to_world(frame, wi));
    origin = leaf ? hit.position + dir * kMediumStep : offset_ray_origin(hit.position, hit.geometric_normal, dir);
    ++segments;
    return true;
}

// ---- the start of a camera path ----
// The terrain probe of a camera ray: straight down from (gx, gy) at the
// origin's height, while `pending`.
struct TerrainProbe {
    bool pending;
    float gx, gy;
};
const vec3 kTerrainProbeDirection = vec3(0.0, 0.0, -1.0);

vec3 probe_origin(TerrainProbe probe, vec3 origin) { return vec3(probe.gx, probe.gy, origin.z); }

// The probe's answer: the origin moved far back above the terrain point it
// found (or kept), the probe done.
vec3 probe_result(inout TerrainProbe probe, bool found, Hit hit, vec3 origin, vec3 dir) {
    probe.pending = false;
    return found ? terrain_following_origin(probe.gx, probe.gy, hit.position.z, 0.0, dir) : origin;
}

// The camera path starts: a cone receiver's direction and weight, then the
// origin moved into the periodic cell. True when that put it on the cell's
// boundary, which is then traced with no near limit.
bool start_path(CameraModel camera, inout vec3 origin, inout vec3 dir) {
    if (camera.type == kSensorConeReceiver) {
        const vec3 sun = vec3(pf(112), pf(116), pf(120));
        const float u0 = next_float();
        const float u1 = next_float();
        const float u2 = next_float();
        const float weight = cone_receiver_weight(camera, sun, u0, u1, u2, dir);
        if (weight != 1.0) {
            VORN_DONT_UNROLL for (int j = 0; j < kGroup; ++j) throughput[j] = double(weight);
        }
    }
    if (!periodic_scene()) return false;
    const vec3 entry = periodic_entry(origin, dir, pf(152), pf(144), pf(148));
    const bool on_cell_face = entry != origin;
    origin = entry;
    return on_cell_face;
}

#ifdef VORN_MEDIA
#include "backward_optical_media.glsl"
#endif

// ---- one sample ----
// The camera path of sample `sample_index` of pixel (x, y) for the bands
// first_band .. first_band + group_bands - 1: its radiance goes to radiance[],
// its parts to components[] and order_values[]. Returns the closest-hit
// queries it made. Every pipeline of the family calls it from one place.
uint trace_backward_sample(int x, int y, int sample_index, int first_band, int group_bands) {
    const int width = pi(0);
    const int bands = pi(8);
    const int max_depth = pi(200);
    const int mode = pi(160);
    const bool thermal = mode == 1;
    const vec3 sun = vec3(pf(112), pf(116), pf(120));
    const bool periodic = periodic_scene();
    const int repetitions = periodic ? int(pf(156)) : 0;
    const float sx = pf(144), sy = pf(148), top_z = pf(152);
    const bool footprints = shading_tables[kTableFootprints] != 0;
    const uint64_t pixel = uint64_t(x) + uint64_t(y) * uint64_t(width);
    uint queries = 0u;
    g_first_band = first_band;
    g_group_bands = group_bands;
    g_film_index = uint(pixel) * uint(pi(8)) + uint(first_band);
    seed_sample(pixel, uint64_t(sample_index));
    VORN_DONT_UNROLL for (int j = 0; j < kGroup; ++j) {
        throughput[j] = 1.0lf;
        radiance[j] = 0.0lf;
        VORN_DONT_UNROLL for (int c = 0; c < 4; ++c) components[c * kGroup + j] = 0.0lf;
        VORN_DONT_UNROLL for (int c = 0; c < kOrderSlots; ++c) order_values[c * kGroup + j] = 0.0lf;
    }
    const float jx = next_float();
    const float jy = next_float();
    const CameraModel camera = camera_model();
    const CameraRay ray = generate_camera_ray(camera, x, y, jx, jy);
    if (!ray.valid) return queries;
    vec3 origin = ray.origin;
    vec3 dir = ray.direction;
    RayDifferentials differentials;
    differentials.valid = false;
    if (footprints) differentials = camera_ray_differentials(camera, x, y, jx, jy, origin, dir);
    // Terrain following: the ray starts far back above the terrain point
    // under where it meets the plane z = 0. The probe down to that point is
    // the path's first closest-hit query, at the path's one query site
    // (lavapipe compiles a whole traversal at each place a query proceeds);
    // the path starts (start_path) once it has moved the origin.
    TerrainProbe probe;
    probe.pending = pi(40) != 0 && terrain_ground_point(origin, dir, probe.gx, probe.gy);
    int segments = 0, path_events = 0;
    bool escaped = false;
#ifdef VORN_MEDIA
    // A failed path is discarded; the run reports its error bits.
    if (!media_path(camera, probe, origin, dir, segments, path_events, escaped, differentials, queries)) return queries;
#else
    int crossings = 0;
    bool on_cell_face = false, started = false;
    VORN_DONT_UNROLL for (;;) {
        if (!probe.pending && !started) {
            on_cell_face = start_path(camera, origin, dir);
            started = true;
        }
        if (!probe.pending && segments >= max_depth) break;
        Hit hit;
        bool found = false;
        // After a wrap the ray starts on the wall with no near limit.
        float t_near = on_cell_face ? 0.0 : kClosestHitTnear;
        on_cell_face = false;
        VORN_DONT_UNROLL for (;;) {
            const bool wrapping = !probe.pending && periodic && crossings < repetitions;
            if (!probe.pending) ++queries;
            // Up to the wall ahead: what lies past it is met in the next
            // tile, where the wrapped copies place it.
            const float t_far =
                wrapping ? periodic_query_far(origin, dir, sx, sy, top_z, kClosestHitTfar) : kClosestHitTfar;
            if (closest_hit_within(probe.pending ? probe_origin(probe, origin) : origin,
                                   probe.pending ? kTerrainProbeDirection : dir, t_near, t_far, hit)) {
                found = true;
                break;
            }
            vec3 wrapped;
            float distance_out;
            if (wrapping && periodic_wrap(origin, dir, sx, sy, top_z, wrapped, distance_out)) {
                origin = wrapped;
                ++crossings;
                t_near = 0.0;
                continue;
            }
            escaped = !probe.pending;
            break;
        }
        if (probe.pending) {
            origin = probe_result(probe, found, hit, origin, dir);
            continue;
        }
        if (!found) break;
        ++path_events;
        if (!surface_event(hit, false, false, origin, dir, segments, path_events, differentials)) break;
    }
#endif
    if (escaped) {
        const bool sun_seen = segments == 0 && dot3(dir, sun) >= kSunConeCosine;
        const double scale = pi(32) == 6 && sun_seen ? double(kConeReceiverSunScale) : 1.0lf;
        VORN_DONT_UNROLL for (int j = 0; j < group_bands; ++j) {
            const float e = escape_radiance(dir, segments, first_band + j);
            if (e == 0.0) continue;
            add(j, scale * double(e) * throughput[j], 2, path_events);
        }
    }
    return queries;
}

#ifndef VORN_BACKWARD_OPTICAL_OWN_MAIN
// The ray-query variants: one invocation per pixel and group of four bands
// runs the pass's samples and merges their mean and squared deviation into
// the film.
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

void main() {
    const int width = pi(0);
    const int x = int(gl_GlobalInvocationID.x);
    const int y = pi(216) + int(gl_GlobalInvocationID.y);
    const int group = int(gl_GlobalInvocationID.z);
    if (x >= width || int(gl_GlobalInvocationID.y) >= pi(220)) return;
    const int bands = pi(8);
    const int first_band = group * kGroup;
    const int group_bands = min(kGroup, bands - first_band);
    if (group_bands <= 0) return;
    const int samples = pi(12);
    const int done = pi(208);
    const bool want_events = (pi(240) & 2) != 0;
    const bool want_orders = (pi(240) & 4) != 0;
    const int order_slots = want_orders ? pi(248) : 0;

    double mean[kGroup];
    double m2[kGroup];
    double event_sums[4 * kGroup];
    double order_sums[kOrderSlots * kGroup];
    VORN_DONT_UNROLL for (int j = 0; j < kGroup; ++j) {
        mean[j] = 0.0lf;
        m2[j] = 0.0lf;
        VORN_DONT_UNROLL for (int c = 0; c < 4; ++c) event_sums[c * kGroup + j] = 0.0lf;
        VORN_DONT_UNROLL for (int c = 0; c < kOrderSlots; ++c) order_sums[c * kGroup + j] = 0.0lf;
    }
    const uint64_t pixel = uint64_t(x) + uint64_t(y) * uint64_t(width);
    uint queries = 0u;

    VORN_DONT_UNROLL for (int s = 0; s < samples; ++s) {
        queries += trace_backward_sample(x, y, done + s, first_band, group_bands);
        // Welford within the pass.
        VORN_DONT_UNROLL for (int j = 0; j < group_bands; ++j) {
            const double n = double(s + 1);
            const double delta = radiance[j] - mean[j];
            mean[j] += delta / n;
            m2[j] += delta * (radiance[j] - mean[j]);
            VORN_DONT_UNROLL for (int c = 0; c < 4; ++c) event_sums[c * kGroup + j] += components[c * kGroup + j];
            VORN_DONT_UNROLL for (int c = 0; c < kOrderSlots; ++c) {
                order_sums[c * kGroup + j] += order_values[c * kGroup + j];
            }
        }
    }

    atomicAdd(chunk_segments, queries);

    // Merge this pass into the running mean (the film) and squared deviation.
    const int spp = pi(212);
    const uint plane = uint(width) * uint(pi(4)) * uint(bands);
    VORN_DONT_UNROLL for (int j = 0; j < group_bands; ++j) {
        const uint i = (uint(pixel) * uint(bands)) + uint(first_band + j);
        const double n_a = double(done), n_b = double(samples);
        const double mean_a = double(film[i]);
        const double delta = mean[j] - mean_a;
        const double merged = mean_a + delta * n_b / (n_a + n_b);
        film[i] = float(merged);
        if ((pi(240) & 1) != 0) {
            deviation[i] = float(double(deviation[i]) + m2[j] + delta * delta * n_a * n_b / (n_a + n_b));
        }
        if (want_events) {
            VORN_DONT_UNROLL for (int c = 0; c < 4; ++c) {
                events[c * plane + i] += float(event_sums[c * kGroup + j] / double(spp));
            }
        }
        if (want_orders) {
            VORN_DONT_UNROLL for (int c = 0; c < order_slots && c < kOrderSlots; ++c) {
                orders[c * plane + i] += float(order_sums[c * kGroup + j] / double(spp));
            }
        }
    }
}

#endif  // VORN_BACKWARD_OPTICAL_OWN_MAIN

#endif
