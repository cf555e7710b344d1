// LiDAR pulses traced by the steps the CPU module runs
// (core/transport/subset/lidar_steps.glsl, whose hooks this body defines)
// with the shared formulas of subset/lidar_echo.glsl. One invocation is one
// pulse: in waveform mode it traces the pulse's beam samples in pattern
// order (those of this submission; the slice waits in the accumulator for
// the next ones) and adds their echoes into the pulse's own slice of the raw
// waveform, so the sums need no atomics, do not depend on scheduling or on
// how the samples are split over submissions, and equal the CPU module's
// term for term; in direct mode it writes the
// first-hit return into the pulse's own record, so the records come back in
// pulse order. Rows of work groups beyond the first continue the item index.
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
#include "../../../core/physics/subset/periodic_cell.glsl"
#ifdef VORN_LIDAR_MEDIA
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
    int first_sample;  // the beam samples of this submission's pulses: [first_sample, end_sample)
    int end_sample;
    int repetitions;  // the periodic tile of a repetitive scene (0: none) and the scene's highest point
    float cell_x;
    float cell_y;
    float top_z;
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
#define VORN_SCENE_HIT_PRECISE_POSITION
const float kClosestHitTnear = kLidarRayTnear;
const float kClosestHitTfar = kLidarRayTfar;
#ifdef VORN_LIDAR_MEDIA
#define VORN_MEDIA
#endif
#include "scene_trace.glsl"

// The periodic tile the pulses go on through.
int media_repetitions() { return pc.repetitions > 0 && pc.cell_x > 0.0 && pc.cell_y > 0.0 ? pc.repetitions : 0; }
float media_cell_x() { return pc.cell_x; }
float media_cell_y() { return pc.cell_y; }
float media_top_z() { return pc.top_z; }
#include "periodic_wall_ahead.glsl"

#ifdef VORN_LIDAR_MEDIA
// The media steps' name for the step past a medium boundary.
const float kMediumStep = kLidarBoundaryStep;

// What the media steps read of the run.
int media_record_count() { return pc.medium_count; }
int media_map_entries() { return int(material_medium.length()); }
int media_band_count() { return pc.band_count; }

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

// The hooks of the LiDAR steps: the run, the scene, and the pulse's storage
// in the accumulator.
float lidar_min_range() { return pc.min_range; }
float lidar_max_range() { return pc.max_range; }
float lidar_range_resolution() { return pc.range_resolution; }
int lidar_num_bins() { return pc.num_bins; }
int lidar_num_wavelengths() { return pc.num_wavelengths; }

// The closest surface along origin + t direction, t from t_near to the
// LiDAR ray's far end; through media, an opaque surface lying on a boundary
// in place of the boundary.
bool closest_surface(vec3 origin, vec3 direction, float t_near, out Hit h) {
    if (!trace_closest(origin, direction, t_near, false, h)) return false;
#ifdef VORN_LIDAR_MEDIA
    h = surface_on_boundary(h, direction);
#endif
    return true;
}
#ifndef VORN_LIDAR_MEDIA
int medium_of_material(int material) { return -1; }
#endif

// The pulse's raw waveform in the accumulator.
uint g_wave;
void add_waveform(int bin, int band, float v) {
    accumulator[g_wave + uint(bin) * uint(pc.num_wavelengths) + uint(band)] += v;
}

#ifdef VORN_LIDAR_MEDIA
// The general shader runs scenes without media too.
bool lidar_any_media() { return pc.medium_count > 0; }
float medium_extinction(int medium, float dz) {
    return medium >= 0 && medium < pc.medium_count ? projection_lookup(medium, dz) : 0.0;
}
int medium_leaf_material(int medium) {
    const int leaf = media[medium].material_id;
    return leaf >= 0 && leaf < pc.material_count ? leaf : -1;
}
int medium_leaf_angle_type(int medium) { return media[medium].leaf_angle_type; }
float medium_leaf_area_density(int medium) { return media[medium].leaf_area_density; }

// The pulse's scratch after the waveforms of the submission: the echo
// optical depth per metre of each bin, then the volume backscatter per bin
// and wavelength; [g_first, g_end) bounds the bins a trace touched.
uint g_extinction;
uint g_backscatter;
int g_first;
int g_end;

float bin_extinction(int bin) { return accumulator[g_extinction + uint(bin)]; }
void add_bin_extinction(int bin, float v) { accumulator[g_extinction + uint(bin)] += v; }
uint backscatter_index(int bin, int band) { return g_backscatter + uint(bin) * uint(pc.num_wavelengths) + uint(band); }
float bin_backscatter(int bin, int band) { return accumulator[backscatter_index(bin, band)]; }
void add_bin_backscatter(int bin, int band, float v) { accumulator[backscatter_index(bin, band)] += v; }
void clear_bin(int bin) {
    accumulator[g_extinction + uint(bin)] = 0.0;
    for (int i = 0; i < pc.num_wavelengths; ++i) accumulator[backscatter_index(bin, i)] = 0.0;
}
int bins_first() { return g_first; }
int bins_end() { return g_end; }
void set_bins_span(int first, int end) {
    g_first = first;
    g_end = end;
}
#endif

#include "../../../core/transport/subset/lidar_steps.glsl"

// One pulse. Direct mode: its first return into the pulse's own record.
// Waveform mode: its beam samples in pattern order; a sample the media walk
// cannot follow ends the pulse and reports its error bits. Both modes trace
// in one loop, the direct one a single pass along the axis: one call site of
// the walk, whose queries lavapipe compiles as a whole traversal each.
void trace_pulse(uint p, bool direct) {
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
    const int first = direct ? 0 : pc.first_sample;
    const int end = direct ? 1 : pc.end_sample;
    for (int i = first; i < end; ++i) {
        vec3 d = axis;
        float weight = 1.0;
        if (!direct) {
            const vec2 offset = beam_offsets[i];
            d = lidar_beam_sample_direction(axis, tan_half_angle, offset.x, offset.y);
            weight = beam_weights[i];
        }
        bool returned;
        vec3 position;
        float intensity, range;
        const uint failure = trace_lidar_beam(direct, o, d, weight, pc.pulse_energy, pc.sensor_area, returned,
                                              position, intensity, range);
        if (returned) {
            const uint base = 6u * p;
            direct_returns[base] = position.x;
            direct_returns[base + 1u] = position.y;
            direct_returns[base + 2u] = position.z;
            direct_returns[base + 3u] = intensity;
            direct_returns[base + 4u] = float(p);
            direct_returns[base + 5u] = range;
            atomicAdd(direct_count, 1u);
        }
        if (failure != 0u) {
            atomicOr(direct_count, failure);
            return;
        }
    }
}

void main() {
    const uint p = item_index();
    if (p >= uint(pc.num_pulses)) return;
#if defined(VORN_LIDAR_DIRECT)
    trace_pulse(p, true);
#elif defined(VORN_LIDAR_MEDIA)
    trace_pulse(p, pc.direct_mode != 0u);
#else
    trace_pulse(p, false);
#endif
}

#endif
