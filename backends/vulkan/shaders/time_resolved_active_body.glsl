// LiDAR pulses traced as the CPU module traces them
// (core/transport/lidar_trace.h) with the shared formulas of
// subset/lidar_echo.glsl. One invocation is one pulse: in waveform mode it
// traces the pulse's beam samples in pattern order and adds their echoes into
// the pulse's own slice of the raw waveform, so the sums need no atomics, do
// not depend on scheduling and equal the CPU module's term for term; in
// direct mode it writes the first-hit return into the pulse's own record, so
// the records come back in pulse order. Rows of work groups beyond the first
// continue the item index.
//
// Variants: VORN_LIDAR_DIRECT, direct mode of constant-profile scenes without
// optical media; VORN_LIDAR_MEDIA, the general shader: both modes (the push
// constants say which), closures through Property fields and textures (or
// the spectral table when the material's flat-path word says so), through
// optical media, whose per-bin optical depth and backscatter each pulse
// keeps in its own scratch after the waveforms of the submission (in the
// accumulator), and whose walk failures go to the direct-return count word
// as transport error bits; neither, waveform mode of constant-profile scenes
// without optical media. The constant shaders read closures from the
// spectral table only.
#ifndef VORN_TIME_RESOLVED_ACTIVE_BODY_GLSL
#define VORN_TIME_RESOLVED_ACTIVE_BODY_GLSL

#extension GL_EXT_ray_query : require

#include "common_subset.glsl"
#include "../../../core/physics/subset/vector.glsl"
#include "../../../core/physics/subset/shading_frame.glsl"
#include "../../../core/physics/subset/surface_model.glsl"
#include "../../../core/physics/subset/lidar_echo.glsl"
#include "../../../core/physics/subset/texcoord_gradients.glsl"
#ifdef VORN_LIDAR_MEDIA
#include "../../../core/physics/subset/periodic_cell.glsl"
#include "../../../core/physics/subset/medium_free_path.glsl"
#include "../../../core/physics/subset/active_medium_list.glsl"
#include "../../../core/physics/subset/henyey_greenstein.glsl"
#include "../../../core/physics/subset/leaf_projection.glsl"
#include "../../../core/physics/subset/boundary_crossing.glsl"
#endif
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
    float beam_half_angle_rad;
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
// Word 3 of a record is the material's compiled closure (general shader) or
// its energy policy (constant shaders); word 13 is 1 when the general
// shader's closures come straight from the spectral table.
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

int shading_band_count() { return pc.band_count; }
int shading_spectral_length() { return pc.spectral_count; }
#ifdef VORN_LIDAR_MEDIA
layout(std430, set = 0, binding = 19) readonly buffer Texcoords { vec4 texcoords[]; };
#define VORN_SHADING_SURFACE_FIELDS
#define VORN_SHADING_BINDINGS_DEFINED
#define VORN_BINDING_PROPERTY_FIELDS 17
#define VORN_BINDING_SURFACE_CLOSURES 18
#define VORN_BINDING_TEXTURES 20
#define VORN_BINDING_TEXTURE_VALUES 21
#define VORN_BINDING_TEXTURE_WAVELENGTHS 22
bool shading_flat_path(OpticalMaterialRecord m) { return m.surface.y != 0u; }
#else
#define VORN_SHADING_FLAT_ONLY
#define VORN_SCENE_HIT_NO_TEXCOORDS
#endif
#include "surface_shading.glsl"

#include "scene_hit_record.glsl"

#define VORN_SCENE_HIT_NO_PRIMITIVE_OFFSETS
#define VORN_SCENE_HIT_OPTIONAL_NORMALS
const float kClosestHitTnear = kLidarRayTnear;
const float kClosestHitTfar = kLidarRayTfar;
#ifdef VORN_LIDAR_MEDIA
#define VORN_MEDIA
#endif
#include "scene_trace.glsl"

// The closest surface along origin + t direction, t in the LiDAR ray's interval.
bool closest_surface(vec3 origin, vec3 direction, out Hit h) {
    return trace_closest(origin, direction, kLidarRayTnear, false, h);
}

#ifdef VORN_LIDAR_MEDIA
// The media steps' name for the step past a medium boundary.
const float kMediumStep = kLidarBoundaryStep;

// What the media steps read of the run; LiDAR pulses are not wrapped in a
// periodic cell.
int media_record_count() { return pc.medium_count; }
int media_map_entries() { return int(material_medium.length()); }
int media_band_count() { return pc.band_count; }
int media_repetitions() { return 0; }
float media_cell_x() { return 0.0; }
float media_cell_y() { return 0.0; }
float media_top_z() { return 0.0; }

#include "media_tracer.glsl"

// The regions containing a point: every crossing along the ray with
// homogeneous media, else stepping through closest hits, as the CPU module.
bool any_homogeneous_medium() {
    for (int m = 0; m < pc.medium_count; ++m)
        if (is_homogeneous(m)) return true;
    return false;
}
uint containing_media(vec3 point, vec3 d, float t_near, out ActiveMediumList list) {
    if (any_homogeneous_medium()) return containing_media_of_crossings(point, d, t_near, list);
    return containing_media_of_steps(point, d, t_near, list);
}
#endif

// The CPU module's query at a LiDAR hit (no footprint) in one band; the
// band's wavelength 0 past the list.
ShadingQuery lidar_query(vec3 position, vec2 texcoord, bool has_texcoords, bool back_face, int band) {
    const bool listed = band >= 0 && pc.spectral_count + band < int(spectral.length());
    return ShadingQuery(position, texcoord, vec4(0.0), vec4(0.0), -1, -1, band,
                        listed ? band_wavelength(band) : 0.0, has_texcoords, back_face);
}

// lidar_surface_response of the transport: the backscatter factor of a
// built-in Surface at a hit; 0 for other materials, invalid closures and water.
float surface_response(Hit h, int band, float cosine) {
    if (!(cosine > 0.0) || h.material < 0 || h.material >= pc.material_count) return 0.0;
    const OpticalMaterialRecord m = materials[h.material];
    const int model = material_model(m);
    if (model == kModelNone) return 0.0;
    const Closure c =
        resolve_surface_closure(m, lidar_query(h.position, h.texcoord, h.has_texcoord, h.back_face, band));
    if (!c.valid) return 0.0;
    return lidar_closure_response(model, c.reflectance, c.back_reflectance, c.model.x, h.back_face, cosine);
}

#ifdef VORN_LIDAR_MEDIA
// lidar_material_reflectance of the transport: a leaf material's face
// reflectance in one band, resolved without a hit; 0 when invalid.
float leaf_reflectance(int material, bool back_face, int band) {
    const OpticalMaterialRecord m = materials[material];
    if (material_model(m) == kModelNone) return 0.0;
    const Closure c = resolve_surface_closure(m, lidar_query(vec3(0.0), vec2(0.0), false, back_face, band));
    return c.valid ? c.side_reflectance : 0.0;
}

#endif

uint item_index() { return gl_GlobalInvocationID.y * pc.group_x * 64u + gl_GlobalInvocationID.x; }

// The first return of direct mode (lidar_first_return): the first surface
// along the pulse axis, medium boundaries passed through, band 0 only.
void trace_first_return(uint p) {
    const vec3 o = origins[p].xyz;
    const vec3 d = directions[p].xyz;
    Hit h;
    vec3 from = o;
    for (int step = 0;; ++step) {
#ifdef VORN_LIDAR_MEDIA
        if (step == kMaxLidarBeamSteps) return;
        if (!closest_surface(from, d, h)) return;
        h = surface_on_boundary(h, d);
        if (medium_of_material(h.material) < 0) break;
        from = h.position + d * kLidarBoundaryStep;
#else
        if (!closest_surface(from, d, h)) return;
        break;
#endif
    }
    const vec3 to_hit = h.position - o;
    const float r = sqrt(dot3(to_hit, to_hit));
    if (!(r >= pc.min_range && r <= pc.max_range)) return;
    const float q = surface_response(h, 0, abs(dot3(d, h.normal)));
    const uint base = 6u * p;
    direct_returns[base] = h.position.x;
    direct_returns[base + 1u] = h.position.y;
    direct_returns[base + 2u] = h.position.z;
    direct_returns[base + 3u] = lidar_first_return_intensity(q, pc.pulse_energy, pc.sensor_area, r);
    direct_returns[base + 4u] = float(p);
    direct_returns[base + 5u] = r;
    atomicAdd(direct_count, 1u);
}

#ifndef VORN_LIDAR_DIRECT

uint g_wave;  // the pulse's raw waveform in the accumulator

#ifdef VORN_LIDAR_MEDIA
// The pulse's scratch: the echo optical depth per metre of each bin, then
// the volume backscatter per bin and wavelength; [g_first, g_end) bounds
// the bins a trace touched (LidarBeamBins).
uint g_extinction;
uint g_backscatter;
int g_first;
int g_end;

// accumulate_lidar_media: the active media over path lengths [a, b), each
// bin by the share of it that [a, b) covers.
void accumulate_media(ActiveMediumList regions, vec3 d, float a, float b) {
    a = max(a, pc.min_range);
    b = min(b, pc.max_range);
    if (!(a < b) || regions.count == 0) return;
    const float u0 = lidar_bin_coordinate(a, pc.min_range, pc.range_resolution);
    const float u1 = lidar_bin_coordinate(b, pc.min_range, pc.range_resolution);
    const int k0 = lidar_bin_span_first(u0, pc.num_bins);
    const int k1 = lidar_bin_span_end(u1, pc.num_bins);
    if (k0 >= k1) return;
    const uint wavelengths = uint(pc.num_wavelengths);
    for (int j = 0; j < regions.count; ++j) {
        const int medium = regions.medium[j];
        if (medium < 0 || medium >= pc.medium_count) continue;
        const float sigma = projection_lookup(medium, d.z);
        if (!(sigma > 0.0)) continue;
        const bool homogeneous = is_homogeneous(medium);
        const float echo = homogeneous ? sigma + sigma : sigma;
        for (int bin = k0; bin < k1; ++bin)
            accumulator[g_extinction + uint(bin)] += echo * lidar_bin_overlap_fraction(bin, u0, u1);
        g_first = min(k0, g_first);
        g_end = max(k1, g_end);
        // A homogeneous medium holds no leaves: it only attenuates.
        const int leaf = media[medium].material_id;
        if (homogeneous || leaf < 0 || leaf >= pc.material_count) continue;
        const float phase = lidar_leaf_backscatter_phase(media[medium].leaf_angle_type, abs(d.z));
        for (int i = 0; i < pc.num_wavelengths; ++i) {
            float r[2];
            for (int face = 0; face < 2; ++face) r[face] = leaf_reflectance(leaf, face == 1, i);
            const float gamma = lidar_leaf_backscatter_coefficient(phase, media[medium].leaf_area_density, r[0], r[1]);
            if (gamma == 0.0) continue;
            for (int bin = k0; bin < k1; ++bin)
                accumulator[g_backscatter + uint(bin) * wavelengths + uint(i)] +=
                    gamma * lidar_bin_overlap_fraction(bin, u0, u1);
        }
    }
}

// trace_lidar_beam_sample through media: from boundary to boundary, adding
// the media it is inside to the bins, until a surface (not a medium
// boundary), the end of the range window, nothing more ahead or the step
// limit. False without a surface; `failure` holds the walk's error bits.
bool trace_beam_sample(vec3 o, vec3 d, out Hit surface, out float range, out uint failure) {
    range = 0.0;
    ActiveMediumList regions;
    failure = containing_media(o, d, 0.0, regions);
    if (failure != 0u) return false;
    float s = 0.0;
    // The media are counted from the last boundary on, not from p, so the
    // short step past a boundary is not left out of the depth.
    float counted = 0.0;
    vec3 p = o;
    for (int step = 0; step < kMaxLidarBeamSteps; ++step) {
        Hit h;
        if (!closest_surface(p, d, h)) return false;
        h = surface_on_boundary(h, d);
        const int boundary = medium_of_material(h.material);
        const float w = s + h.t;
        // One call site: the shader compiler inlines each one.
        const bool beyond = w > pc.max_range;
        accumulate_media(regions, d, counted, beyond ? pc.max_range : w);
        if (beyond) return false;
        counted = w;
        if (boundary < 0) {
            surface = h;
            range = w;
            return true;
        }
        if (!cross_medium_boundaries(regions, h, boundary, d)) return false;
        p = h.position + d * kLidarBoundaryStep;
        s = w + kLidarBoundaryStep;
    }
    return false;
}
#endif

// add_lidar_beam_echoes: the surface echo of a traced beam sample,
// attenuated by the echo optical depth in front of it, and (through media)
// the volume echoes of the bins it crossed; then the bins are cleared.
void add_echoes(bool hit, Hit h, float range, vec3 d, float weight) {
    const float res = pc.range_resolution;
    const uint wavelengths = uint(pc.num_wavelengths);
    if (hit) {
        const int n = lidar_range_bin(range, pc.min_range, pc.max_range, res, pc.num_bins);
        const float cosine = abs(dot3(d, h.normal));
        if (n >= 0 && cosine >= kLidarGrazingCosine && h.material >= 0 && h.material < pc.material_count) {
            float transmittance = 1.0;
#ifdef VORN_LIDAR_MEDIA
            float tau = 0.0;
            const int last = n < g_end ? n + 1 : g_end;
            for (int j = g_first; j < last; ++j) tau += res * accumulator[g_extinction + uint(j)];
            transmittance = exp(-max(0.0, tau));
#endif
            for (int w = 0; w < pc.num_wavelengths; ++w) {
                const float q = surface_response(h, w, cosine);
                const float value = lidar_surface_echo(pc.sensor_area, range, weight, pc.pulse_energy, q, transmittance);
                if (value > 0.0) accumulator[g_wave + uint(n) * wavelengths + uint(w)] += value;
            }
        }
    }
#ifdef VORN_LIDAR_MEDIA
    float tau = 0.0;
    for (int bin = g_first; bin < g_end; ++bin) {
        const float e = accumulator[g_extinction + uint(bin)];
        if (e > 0.0) {
            const float t = exp(-(tau + 0.5 * e * res));
            const float factor = lidar_volume_echo_factor(t, weight, pc.pulse_energy, pc.sensor_area, res,
                                                          lidar_bin_centre_range(bin, pc.min_range, res));
            if (factor > 0.0) {
                for (int w = 0; w < pc.num_wavelengths; ++w) {
                    const float v = factor * accumulator[g_backscatter + uint(bin) * wavelengths + uint(w)];
                    if (v > 0.0) accumulator[g_wave + uint(bin) * wavelengths + uint(w)] += v;
                }
            }
        }
        tau += e * res;
    }
    for (int bin = g_first; bin < g_end; ++bin) {
        accumulator[g_extinction + uint(bin)] = 0.0;
        for (uint w = 0u; w < wavelengths; ++w) accumulator[g_backscatter + uint(bin) * wavelengths + w] = 0.0;
    }
    g_first = pc.num_bins;
    g_end = 0;
#endif
}

// trace_lidar_pulse: the pulse's beam samples in pattern order.
void trace_pulse(uint p) {
    const vec3 o = origins[p].xyz;
    const vec3 axis = directions[p].xyz;
    const float tan_half_angle = tan(pc.beam_half_angle_rad);
    const uint bins = uint(pc.num_bins), wavelengths = uint(pc.num_wavelengths);
    g_wave = p * bins * wavelengths;
#ifdef VORN_LIDAR_MEDIA
    g_extinction = uint(pc.num_pulses) * bins * wavelengths + p * bins * (1u + wavelengths);
    g_backscatter = g_extinction + bins;
    g_first = pc.num_bins;
    g_end = 0;
#endif
    for (int i = 0; i < pc.beam_samples; ++i) {
        const vec2 offset = beam_offsets[i];
        const vec3 d = lidar_beam_sample_direction(axis, tan_half_angle, offset.x, offset.y);
        Hit h;
        float range = 0.0;
        bool hit;
#ifdef VORN_LIDAR_MEDIA
        if (pc.medium_count > 0) {
            uint failure = 0u;
            hit = trace_beam_sample(o, d, h, range, failure);
            if (failure != 0u) {
                atomicOr(direct_count, failure);
                return;
            }
        } else
#endif
        {
            hit = closest_surface(o, d, h);
            if (hit) {
                const vec3 to_hit = h.position - o;
                range = sqrt(dot3(to_hit, to_hit));
            }
        }
        add_echoes(hit, h, range, d, beam_weights[i]);
    }
}

#endif

void main() {
    const uint p = item_index();
    if (p >= uint(pc.num_pulses)) return;
#if defined(VORN_LIDAR_DIRECT)
    trace_first_return(p);
#elif defined(VORN_LIDAR_MEDIA)
    if (pc.direct_mode != 0u) {
        trace_first_return(p);
    } else {
        trace_pulse(p);
    }
#else
    trace_pulse(p);
#endif
}

#endif
