// Forward photons from the sun and the sky through a scene of built-in
// surfaces, step for step as core/transport/photon_path.h: emission
// (subset/photon_launch.glsl), the next surface through the periodic tile's
// walls, what the photon leaves where it lands, BSDF scattering and Russian
// roulette. Mode 0 books the up- and downwelling maps and the absorption per
// map cell; mode 1 books the absorption in a layered grid. Tallies are
// unsigned 32.32 fixed point added with 32-bit atomics (the carry goes into
// the high word), so a run's sums do not depend on the order of the adds.
//
// One invocation traces one photon in the bands of its dispatch: at most
// kFluxMaxBands of the scene's bands from band iw(31) on (the host runs every
// block of bands over the same photons; tallies keep the scene's band index).
// The bands share the path: directions are drawn with the response of the
// scene's first band, and the path ends, or plays roulette, by the weights of
// the bands it carries. Rows of work groups beyond the first are idle.
// With specialisation constant 1 the photons walk through optical media
// (forward_flux_media.glsl).
#ifndef VORN_FORWARD_FLUX_BODY_GLSL
#define VORN_FORWARD_FLUX_BODY_GLSL

#extension GL_EXT_ray_query : require

#include "common_subset.glsl"
#include "../../../core/physics/subset/vector.glsl"
#include "../../../core/physics/subset/shading_frame.glsl"
#include "../../../core/physics/subset/texcoord_gradients.glsl"
#include "../../../core/physics/subset/periodic_cell.glsl"
#include "../../../core/physics/subset/ray_offset.glsl"
#include "../../../core/physics/subset/pcg32.glsl"
#include "../../../core/physics/subset/russian_roulette.glsl"
#include "../../../core/physics/subset/photon_launch.glsl"
#include "../../../core/physics/subset/diffuse_bsdf.glsl"
#include "../../../core/physics/subset/rpv_bsdf.glsl"
#include "../../../core/physics/subset/water_bsdf.glsl"
#include "../../../core/physics/subset/surface_model.glsl"
#include "../../../core/physics/subset/directional_reflectance.glsl"
#include "../../../core/physics/subset/sky_table.glsl"
#include "../../../core/physics/subset/parametric_sky.glsl"
#include "backward_optical_records.glsl"

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

// 1 when the scene has optical media.
layout(constant_id = 0) const uint kFluxMedia = 0u;

layout(set = 0, binding = 0) uniform accelerationStructureEXT scene;
layout(std430, set = 0, binding = 1) readonly buffer Normals { vec4 normals[]; };
layout(std430, set = 0, binding = 2) readonly buffer Triangles { uvec4 triangles[]; };
layout(std430, set = 0, binding = 3) readonly buffer Meshes { ivec4 meshes[]; };
layout(std430, set = 0, binding = 4) readonly buffer Instances { OpticalInstanceRecord instances[]; };
layout(std430, set = 0, binding = 5) readonly buffer Materials { OpticalMaterialRecord materials[]; };
layout(std430, set = 0, binding = 6) readonly buffer Spectral { float spectral[]; };
layout(std430, set = 0, binding = 7) buffer Downwelling { uint downwelling[]; };
layout(std430, set = 0, binding = 8) buffer Upwelling { uint upwelling[]; };
layout(std430, set = 0, binding = 9) buffer DownwellingDirect { uint downwelling_direct[]; };
layout(std430, set = 0, binding = 10) buffer DownwellingDiffuse { uint downwelling_diffuse[]; };
layout(std430, set = 0, binding = 11) readonly buffer Params { int params[48]; };
layout(std430, set = 0, binding = 12) buffer Grid { uint grid[]; };
layout(std430, set = 0, binding = 13) buffer Entities { uint entities[]; };
layout(std430, set = 0, binding = 14) buffer Terrain { uint terrain[]; };
layout(std430, set = 0, binding = 15) readonly buffer Layers { float layer_heights[]; };
layout(std430, set = 0, binding = 16) readonly buffer PrimitiveOffsets { int primitive_offsets[]; };
layout(std430, set = 0, binding = 17) readonly buffer Positions { vec4 positions[]; };
layout(std430, set = 0, binding = 20) buffer Escaped { uint escaped[]; };
layout(std430, set = 0, binding = 21) buffer Incident { uint incident[]; };
layout(std430, set = 0, binding = 22) buffer GridDirect { uint grid_direct[]; };
layout(std430, set = 0, binding = 23) buffer GridDiffuse { uint grid_diffuse[]; };
layout(std430, set = 0, binding = 26) readonly buffer Texcoords { vec4 texcoords[]; };
// Transport error bits of photons the media walk cannot follow.
layout(std430, set = 0, binding = 35) buffer ErrorWord { uint error_word; };

// The shading tables in this family's numbering.
#define VORN_SHADING_BINDINGS_DEFINED
#define VORN_BINDING_PROPERTY_FIELDS 24
#define VORN_BINDING_SURFACE_CLOSURES 25
#define VORN_BINDING_TEXTURES 27
#define VORN_BINDING_TEXTURE_VALUES 28
#define VORN_BINDING_TEXTURE_WAVELENGTHS 29
#define VORN_BINDING_THERMAL_CLOSURES 30
#define VORN_BINDING_STATE_FIELD_RESOURCES 31
#define VORN_BINDING_STATE_FIELD_VALUES 32
#define VORN_BINDING_SHADING_TABLES 33
#define VORN_BINDING_PRIMITIVE_SIF 34

// ---- the parameter block (word = byte offset / 4) ----
float fw(int word) { return intBitsToFloat(params[word]); }
int iw(int word) { return params[word]; }
uint uw(int word) { return uint(params[word]); }

// What surface_shading.glsl reads of the run: the band count and the
// spectral table's length.
int shading_band_count() { return iw(1); }
int shading_spectral_length() { return int(fw(29)); }

#include "surface_shading.glsl"

const float kClosestHitTnear = 1e-4;
const float kClosestHitTfar = 1e30;
const int kFluxMaxBands = 64;

// The scene's bands this dispatch carries: first_band() to end_band() - 1.
int first_band() { return iw(31); }
int end_band() { return min(iw(1), iw(31) + kFluxMaxBands); }

// ---- fixed-point tallies ----
// value >= 0 as 32.32 fixed point into the word pair at 2 i.
#define VORN_FIXED_ADD(NAME, WORDS)                                              \
    void NAME(uint i, double value) {                                            \
        if (!(value > 0.0lf)) return;                                            \
        const uint64_t bits = uint64_t(value * 4294967296.0lf + 0.5lf);         \
        const uint lo = uint(bits & 0xffffffffUL);                              \
        const uint hi = uint(bits >> 32);                                       \
        const uint old = lo != 0u ? atomicAdd(WORDS[2u * i], lo) : 0u;           \
        const uint carry = (lo != 0u && old + lo < old) ? 1u : 0u;               \
        if (hi + carry != 0u) atomicAdd(WORDS[2u * i + 1u], hi + carry);         \
    }
VORN_FIXED_ADD(add_downwelling, downwelling)
VORN_FIXED_ADD(add_upwelling, upwelling)
VORN_FIXED_ADD(add_downwelling_direct, downwelling_direct)
VORN_FIXED_ADD(add_downwelling_diffuse, downwelling_diffuse)
VORN_FIXED_ADD(add_grid, grid)
VORN_FIXED_ADD(add_entity, entities)
VORN_FIXED_ADD(add_terrain, terrain)
VORN_FIXED_ADD(add_escaped, escaped)
VORN_FIXED_ADD(add_incident, incident)
VORN_FIXED_ADD(add_grid_direct, grid_direct)
VORN_FIXED_ADD(add_grid_diffuse, grid_diffuse)

// ---- ray queries ----
#include "scene_hit_record.glsl"

// Rays may start past the medium boundary they stand on.
#define VORN_MEDIA
#include "scene_trace.glsl"

// The closest hit up to t_far.
bool closest_hit_within(vec3 origin, vec3 direction, float t_near, float t_far, out Hit h) {
    return trace_closest_within(origin, direction, t_near, t_far, false, h);
}

// ---- the photon ----
uint64_t rng_state;
uint64_t rng_increment;
float next_float() { return pcg32_next_float(rng_state, rng_increment); }

double throughput[kFluxMaxBands];  // band b at b - first_band()
double weight_factor;
bool from_sun;

double power(int b) { return throughput[b - first_band()] * weight_factor; }

struct Path {
    vec3 origin;
    vec3 direction;
    int segments;
    int events;
    int crossings;
    bool periodic;
    bool on_cell_face;
};

bool periodic_run() { return iw(23) != 0 && fw(23) > 0.0 && fw(20) > 0.0 && fw(21) > 0.0; }

// The next surface along the path, through the periodic tile's walls (each
// query up to the wall ahead: what lies past it is met in the next tile,
// where the wrapped copies place it); false when the photon leaves the scene.
bool next_surface(inout Path path, out Hit hit) {
    float t_near = path.on_cell_face ? 0.0 : kClosestHitTnear;
    path.on_cell_face = false;
    const int repetitions = int(fw(23));
    for (;;) {
        const float t_far = path.periodic && path.crossings < repetitions
                                ? periodic_query_far(path.origin, path.direction, fw(20), fw(21), fw(22),
                                                     kClosestHitTfar)
                                : kClosestHitTfar;
        if (closest_hit_within(path.origin, path.direction, t_near, t_far, hit)) return true;
        vec3 wrapped;
        float distance_out;
        if (path.periodic && path.crossings < repetitions &&
            periodic_wrap(path.origin, path.direction, fw(20), fw(21), fw(22), wrapped, distance_out)) {
            path.origin = wrapped;
            ++path.crossings;
            t_near = 0.0;
            continue;
        }
        return false;
    }
}

#include "sky_radiance.glsl"

// Radiance of the sky seen along v (unit, towards the sky): the first set of
// the tabulated, parametric and plain skies, as the host's photon emission.
float sky_radiance(vec3 v, int band) {
    return sky_radiance_of(iw(37) - 1, iw(26), iw(25), int(fw(29)), normalize3(vec3(fw(16), fw(17), fw(18))), v,
                           band);
}

float sun_value(int band) {
    const int sun = iw(24);
    return sun >= 0 && sun + band + 1 <= int(fw(29)) ? spectral[sun + band] : 0.0;
}

bool start_photon(uint64_t index, out Path path) {
    PhotonLaunchScene s;
    s.sun_direction = vec3(fw(12), fw(13), fw(14));
    s.box_lo = vec3(fw(40), fw(41), fw(42));
    s.box_hi = vec3(fw(44), fw(45), fw(46));
    s.cell_x = iw(23) != 0 && fw(23) > 0.0 ? fw(20) : 0.0;
    s.cell_y = iw(23) != 0 && fw(23) > 0.0 ? fw(21) : 0.0;
    s.measurement_plane = fw(10);
    s.repetitions = int(fw(23));
    s.sky = iw(25) >= 0 || iw(37) > 0 || iw(26) >= 0;
    const int bands = iw(1);
    PhotonLaunchGeometry g;
    path.segments = 0;
    path.events = 0;
    path.crossings = 0;
    path.on_cell_face = false;
    if (!photon_launch(s, index, fw(28), bands, rng_state, rng_increment, g)) return false;
    for (int b = first_band(); b < end_band(); ++b) {
        const float value = g.from_sun ? sun_value(b) : sky_radiance(-g.direction, b);
        throughput[b - first_band()] = double(value) * double(g.factor);
    }
    weight_factor = double(fw(11)) / double(g.from_sun ? g.p_sun : 1.0 - g.p_sun);
    from_sun = g.from_sun;
    // Skies the host cannot integrate in closed form: the photons count what enters.
    if (fw(30) != 0.0) {
        for (int b = first_band(); b < end_band(); ++b) add_incident(uint(b), power(b));
    }
    path.origin = g.origin;
    path.direction = g.direction;
    path.periodic = g.repetitive && s.repetitions > 0;
    return true;
}

// ---- bins ----
// Cell of the maps (and of the flux run's absorption) holding p, or -1.
int map_cell(vec3 p) {
    const int nx = iw(2), ny = iw(3);
    return flux_map_cell_index(p.x, p.y, nx, ny, fw(8) / float(nx), fw(9) / float(ny));
}

// Cell of the layered grid holding p: x and y clamped into the grid, z in
// the layer whose boundaries enclose it, else the bottom or top layer.
int layered_cell(vec3 p) {
    const int nx = iw(2), ny = iw(3), layers = iw(33);
    int layer = p.z < layer_heights[0] ? 0 : layers - 1;
    for (int j = 0; j < layers; ++j) {
        if (layer_heights[j] <= p.z && p.z < layer_heights[j + 1]) {
            layer = j;
            break;
        }
    }
    return int(layered_grid_cell_index(p.x, p.y, layer, nx, ny, fw(8) / float(nx), fw(9) / float(ny)));
}

// ---- shading ----
ShadingQuery hit_query(Hit hit, int band) {
    ShadingQuery q;
    q.position = hit.position;
    q.texcoord = hit.texcoord;
    q.duv = vec4(0.0);
    q.dp = vec4(0.0);
    q.local_primitive = hit.primitive;
    q.global_primitive = hit.global_primitive;
    q.band = band;
    q.wavelength = band_wavelength(band);
    q.has_texcoords = hit.has_texcoord;
    q.back_face = hit.back_face;
    return q;
}

// Power absorbed in grid cell `cell`, and its share of the sun's or the sky's.
void book_grid(int cell, int b, double absorbed) {
    const uint i = uint(b + iw(1) * cell);
    add_grid(i, absorbed);
    if (from_sun) {
        add_grid_direct(i, absorbed);
    } else {
        add_grid_diffuse(i, absorbed);
    }
}

// Where an interaction books what it absorbs: the terrain's total, or a
// grid cell (-1: nothing is booked) with an entity row (-1: none). Leaves in
// a medium book no less than nothing (`clamp`).
struct AbsorptionBooking {
    bool terrain;
    int cell;
    int row;
    bool clamp;
};

// Absorption where the photon lands: the terrain instance books only
// terrain; any other surface books its cell and its triangle's row.
AbsorptionBooking surface_booking(Hit hit) {
    AbsorptionBooking k;
    k.terrain = iw(34) >= 0 && hit.instance == iw(34);
    k.cell = k.terrain ? -1 : iw(32) == 1 ? layered_cell(hit.position) : map_cell(hit.position);
    k.row = !k.terrain && iw(35) != 0 && hit.global_primitive >= 0 && hit.global_primitive < iw(36)
                ? hit.global_primitive
                : -1;
    k.clamp = false;
    return k;
}

// Russian roulette from rr_depth on, by the largest weight of the bands
// carried; the survivors carry the weight of those it ends. False when the
// path ends.
bool survive_roulette(int segments) {
    if (segments < iw(6)) return true;
    const int carried = end_band() - first_band();
    float mx = 0.0;
    for (int j = 0; j < carried; ++j) {
        const float t = float(throughput[j]);
        mx = mx < t ? t : mx;
    }
    const float survival = roulette_survival(mx);
    const float u = next_float();
    if (survival <= u) return false;
    const double inv = 1.0lf / double(survival);
    for (int j = 0; j < carried; ++j) throughput[j] *= inv;
    return true;
}

// What a photon leaves where it interacts, and where it goes on: books the
// absorption of every band carried (1 - albedo of the power, the albedo for
// the photon's direction: R(wo) at an RPV or water surface), draws the next
// direction with the response of the scene's first band, weights every band
// carried by f |cos| / pdf and plays Russian roulette; false when the path
// ends here. `next` is the new direction in the world. The steps share one
// closure lookup (a band's absorption, the draw, a band's weight): lavapipe
// compiles each inlined copy of the field lookups anew.
bool absorb_and_scatter(OpticalMaterialRecord m, Hit hit, Path path, AbsorptionBooking k, out vec3 next) {
    next = vec3(0.0);
    const int bands = iw(1);
    const int first = first_band();
    const int carried = end_band() - first;
    const bool builtin = builtin_surface(m);
    const Frame frame = shading_frame(hit.normal);
    const vec3 wo = to_local(frame, -path.direction);
    vec3 wi = vec3(0.0);
    float pdf = 0.0, q1 = 0.0, q2 = 0.0, q3 = 0.0;
    bool alive = false;
    // A diffuse transmitter samples with its band-averaged responses: every
    // band's closure through its fields, resolved by the steps between the
    // carried bands' and the draw, so that the closure resolves at one place.
    const int averaged_bands = builtin && material_model(m) == kModelDiffuseTransmitter ? shading_band_count() : 0;
    bool averaged = averaged_bands > 0 && surface_closure_exists(m.kind.w);
    double sr = 0.0lf, st = 0.0lf;
    VORN_DONT_UNROLL for (int at = k.terrain || k.cell >= 0 ? 0 : carried; at <= 2 * carried + averaged_bands; ++at) {
        const bool averaging = at >= carried && at < carried + averaged_bands;
        if (averaging && !averaged) continue;
        const int step = at < carried + averaged_bands ? at : at - averaged_bands;
        const bool draw = !averaging && step == carried;
        if (draw) {
            q1 = next_float();
            q2 = next_float();
            q3 = next_float();
            if (bands < 1 || !builtin) return false;
        }
        const int b = averaging ? at - carried : step < carried ? first + step : draw ? 0 : first + step - carried - 1;
        const ShadingQuery q = hit_query(hit, b);
        const Closure c = builtin ? resolve_surface_closure_as(m, q, !averaging) : invalid_closure();
        if (averaging) {
            averaged = add_band_response(c, sr, st);
        } else if (step < carried) {
            // What the point sends on from the photon's direction: 0 for a
            // material that does not scatter or an invalid closure.
            const float albedo = surface_albedo_from(m, c, q.back_face, frame.t, frame.b, wo);
            const double kept = 1.0lf - double(albedo);
            const double absorbed = (k.clamp ? max(0.0lf, kept) : kept) * power(b);
            if (!(absorbed > 0.0lf)) continue;
            if (k.terrain) {
                add_terrain(uint(b), absorbed);
                continue;
            }
            book_grid(k.cell, b, absorbed);
            if (k.row >= 0) add_entity(uint(b + bands * k.row), absorbed);
        } else if (draw) {
            float side = 0.0, transmittance = 0.0;
            const bool mean = averaged && band_mean_response(sr, st, averaged_bands, side, transmittance);
            wi = sample_surface_bsdf_averaged(m, c, mean, side, transmittance, q, frame.t, frame.b, wo, false, q3, q2,
                                              q1, pdf);
            if (!(pdf >= kPhotonPdfCutoff) || wi.z == 0.0) return false;
        } else {
            const float f =
                evaluate_surface_bsdf(m, c, invalid_thermal(), hit.back_face, frame.t, frame.b, wo, wi, false);
            throughput[b - first] *= double(f) * double(abs(wi.z)) / double(pdf);
            if (throughput[b - first] > kPhotonWeightCutoff) alive = true;
        }
    }
    if (!alive || !survive_roulette(path.segments)) return false;
    next = normalize3(to_world(frame, wi));
    return true;
}

// Books the absorption at a surface, scatters off it and moves the path on
// from it.
bool scatter(OpticalMaterialRecord m, Hit hit, inout Path path) {
    vec3 next;
    if (!absorb_and_scatter(m, hit, path, surface_booking(hit), next)) return false;
    path.direction = next;
    path.origin = offset_ray_origin(hit.position, hit.geometric_normal, path.direction);
    ++path.segments;
    return true;
}

// A photon arriving at an interaction at p: downwelling into p's cell, and
// upwelling out of the previous interaction's cell when it lies elsewhere.
void record_interaction(vec3 p, inout int previous_cell, inout int recorded) {
    const int bands = iw(1);
    const int c = map_cell(p);
    const int max_bounces = iw(7);
    if (c >= 0 && (max_bounces == 0 || recorded < max_bounces)) {
        const bool decompose = iw(27) != 0;
        for (int b = first_band(); b < end_band(); ++b) {
            const double pw = power(b);
            if (!(pw > 0.0lf)) continue;
            const uint i = uint(b + bands * c);
            add_downwelling(i, pw);
            if (decompose) {
                if (from_sun) {
                    add_downwelling_direct(i, pw);
                } else {
                    add_downwelling_diffuse(i, pw);
                }
            }
            if (previous_cell >= 0 && previous_cell != c) add_upwelling(uint(b + bands * previous_cell), pw);
        }
        ++recorded;
    }
    previous_cell = c;
}

void trace_photon(uint64_t index) {
    Path path;
    if (!start_photon(index, path)) return;
    const bool radiation = iw(32) == 1;
    const int max_depth = iw(5);
    const int material_count = shading_tables[kTableMaterials];
    int previous_cell = -1, recorded = 0;
    while (path.segments < max_depth) {
        Hit hit;
        if (!next_surface(path, hit)) {
            if (fw(30) != 0.0) {
                for (int b = first_band(); b < end_band(); ++b) add_escaped(uint(b), power(b));
            }
            // Leaving after scattering is upwelling out of the last cell.
            if (!radiation && path.segments >= 1 && previous_cell >= 0) {
                for (int b = first_band(); b < end_band(); ++b) {
                    add_upwelling(uint(b + iw(1) * previous_cell), power(b));
                }
            }
            return;
        }
        ++path.events;
        if (!radiation) record_interaction(hit.position, previous_cell, recorded);
        if (hit.material < 0 || hit.material >= material_count) return;
        if (!scatter(materials[hit.material], hit, path)) return;
    }
}

#include "forward_flux_media.glsl"

void main() {
    if (gl_WorkGroupID.y != 0u) return;
    const uint local_index = gl_GlobalInvocationID.x;
    if (local_index >= uw(0) || first_band() < 0 || first_band() >= iw(1)) return;
    const uint64_t index = uint64_t(uw(4)) + uint64_t(local_index);
    if (kFluxMedia != 0u) {
        const uint failure = trace_media_photon(index);
        if (failure != 0u) atomicOr(error_word, failure);
        return;
    }
    trace_photon(index);
}

#endif
