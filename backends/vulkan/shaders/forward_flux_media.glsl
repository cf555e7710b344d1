// Photons through optical media, step for step as
// core/transport/photon_media_path.h over the media steps of
// media_tracer.glsl: free paths through the regions the photon is in, leaf
// collisions (absorption into the grid and the medium's row, scattering off a
// leaf normal drawn for the travel direction), collisions in homogeneous media
// (absorption, then Henyey-Greenstein scattering), medium boundaries and
// periodic walls (no depth spent), opaque surfaces as in the mesh path.
//
// Homogeneous media are band dependent while a photon carries many bands
// (those of its dispatch's block): free paths are drawn with the largest
// extinction over the bands carried, and each tentative collision is real
// with probability q, the weight-averaged share sigma_t,b / sigma_max; the
// bands are reweighted by share / q (real) or (1 - share) / (1 - q) (null),
// so every band keeps its expected power. A real collision absorbs
// sigma_a,b / sigma_t,b of each band and scatters the rest into a direction
// drawn from the phase function of the band carrying the most weight; the
// other bands are weighted by the ratio of their phase function to it.
// Included by forward_flux_body.glsl; the run's photons carry the body's
// globals (throughput, weight, random stream).
#ifndef VORN_FORWARD_FLUX_MEDIA_GLSL
#define VORN_FORWARD_FLUX_MEDIA_GLSL

#include "../../../core/physics/subset/medium_free_path.glsl"
#include "../../../core/physics/subset/active_medium_list.glsl"
#include "../../../core/physics/subset/henyey_greenstein.glsl"
#include "../../../core/physics/subset/leaf_projection.glsl"
#include "../../../core/physics/subset/leaf_normal_sampling.glsl"
#include "../../../core/physics/subset/boundary_crossing.glsl"

layout(std430, set = 0, binding = 18) readonly buffer Media { OpticalMediumRecord media[]; };
// Material -> medium, -1 for none.
layout(std430, set = 0, binding = 19) readonly buffer MaterialMedium { int material_medium[]; };

const float kMediumStep = 2e-4;  // a step past a medium boundary or off a leaf

// What the media steps read of the run.
int media_record_count() { return iw(38); }
int media_map_entries() { return iw(39); }
int media_band_count() { return iw(1); }
int media_repetitions() { return periodic_run() ? int(fw(23)) : 0; }
float media_cell_x() { return fw(20); }
float media_cell_y() { return fw(21); }
float media_top_z() { return fw(22); }

#include "media_tracer.glsl"

// ---- the photon's state ----
ActiveMediumList g_active;  // regions containing the photon
bool g_any_homogeneous;     // the scene has a homogeneous medium
bool g_past_boundary;       // homogeneous scenes: the last event crossed a boundary
bool g_on_wall;             // the photon has just been moved onto a cell wall
int g_previous_cell;        // flux maps: the cell of the last interaction
int g_recorded;             // and the interactions recorded

// The regions around a point: crossing every boundary along the ray with
// homogeneous media, else stepping through closest hits (the backward
// variants' queries).
uint containing_media(vec3 point, vec3 d, float t_near, out ActiveMediumList list) {
    return g_any_homogeneous ? containing_media_of_crossings(point, d, t_near, list)
                             : containing_media_of_steps(point, d, t_near, list);
}

// p moved into the periodic cell.
vec3 into_cell(vec3 p) {
    if (p.x < 0.0) p.x += fw(20);
    if (p.x > fw(20)) p.x -= fw(20);
    if (p.y < 0.0) p.y += fw(21);
    if (p.y > fw(21)) p.y -= fw(21);
    return p;
}

// Cell of the run's absorption grid holding p, or -1 where nothing is booked.
int absorption_cell(vec3 p) { return iw(32) == 1 ? layered_cell(p) : map_cell(p); }

// Power absorbed in medium `medium` at grid cell `cell` (-1: not booked):
// the grid, its share of the sun's or the sky's, and the medium's row (after
// the triangles' rows).
void book_medium_absorption(int cell, int medium, int b, double absorbed) {
    if (cell < 0 || !(absorbed > 0.0lf)) return;
    book_grid(cell, b, absorbed);
    add_entity(uint(b + iw(1) * (iw(36) + medium)), absorbed);
}

// Sums of the homogeneous coefficients of band b over the listed regions.
vec2 homogeneous_sums(int b) {
    vec2 s = vec2(0.0);
    for (int j = 0; j < g_active.count; ++j) {
        const HomogeneousBand hb = homogeneous_band_of(g_active.medium[j], b);
        s.x += hb.absorption;
        s.y += hb.scattering;
    }
    return s;
}

// Largest extinction over the bands carried of the listed homogeneous regions.
float homogeneous_sampling_extinction() {
    float most = 0.0;
    for (int b = first_band(); b < end_band(); ++b) {
        const vec2 s = homogeneous_sums(b);
        most = max(most, s.x + s.y);
    }
    return most;
}

// Absorbs at a leaf of the region at list position `position`, at p, and
// scatters. False when the path ends there.
bool photon_leaf_collision(inout Path path, vec3 p, int position) {
    const int medium = g_active.medium[position];
    const int material = media[medium].material_id;
    if (material < 0 || material >= shading_tables[kTableMaterials]) return false;
    if (iw(32) != 1) record_interaction(p, g_previous_cell, g_recorded);
    const vec3 d = path.direction;
    const ProjectedLeafNormal leaf =
        sample_projected_leaf_normal_from(media[medium].leaf_angle_type, d, rng_state, rng_increment);
    // The leaf as a bare point with the drawn normal facing the photon.
    Hit at;
    at.t = 0.0;
    at.grad_u = vec3(0.0);
    at.grad_v = vec3(0.0);
    at.position = p;
    at.normal = leaf.facing_normal;
    at.geometric_normal = leaf.facing_normal;
    at.texcoord = vec2(0.0);
    at.material = material;
    at.primitive = -1;
    at.global_primitive = -1;
    at.instance = g_active.instance[position];
    at.has_texcoord = false;
    at.back_face = leaf.flipped;
    const OpticalMaterialRecord m = materials[material];

    const int cell = absorption_cell(p);
    for (int b = first_band(); b < end_band(); ++b) {
        const double absorbed = max(0.0lf, 1.0lf - double(diffuse_albedo(m, hit_query(at, b)))) * power(b);
        book_medium_absorption(cell, medium, b, absorbed);
    }
    vec3 next;
    if (!scatter_weights(m, at, path, next)) return false;
    path.direction = next;
    path.origin = p + next * kMediumStep;
    g_past_boundary = false;
    ++path.segments;
    return true;
}

// A tentative collision at p in homogeneous media drawn with extinction
// `sigma_max`. False when the path ends there.
bool photon_homogeneous_collision(inout Path path, vec3 p, float sigma_max) {
    const int first = first_band(), end = end_band();
    double carried = 0.0lf, real = 0.0lf;
    for (int b = first; b < end; ++b) {
        const vec2 h = homogeneous_sums(b);
        carried += throughput[b - first];
        real += throughput[b - first] * min(1.0lf, double(h.x + h.y) / double(sigma_max));
    }
    if (!(carried > 0.0lf)) return false;
    const double q = real / carried;
    const bool is_real = double(next_float()) < q;
    bool alive = false;
    for (int b = first; b < end; ++b) {
        const vec2 h = homogeneous_sums(b);
        const double share = min(1.0lf, double(h.x + h.y) / double(sigma_max));
        throughput[b - first] *= is_real ? share / q : (1.0lf - share) / (1.0lf - q);
        alive = alive || throughput[b - first] > kPhotonWeightCutoff;
    }
    if (!alive) return false;
    path.origin = p;
    g_past_boundary = false;  // the boundary is behind; one just ahead must be met
    if (!is_real) return true;

    ++path.events;
    if (iw(32) != 1) record_interaction(p, g_previous_cell, g_recorded);
    const int cell = absorption_cell(p);
    alive = false;
    for (int b = first; b < end; ++b) {
        const vec2 h = homogeneous_sums(b);
        const double extinction = double(h.x) + double(h.y);
        if (!(extinction > 0.0lf)) {
            throughput[b - first] = 0.0lf;  // a band the medium does not touch never collides for real
            continue;
        }
        const double absorbed = power(b) * double(h.x) / extinction;
        // Every listed region's share of the absorption goes to its row.
        for (int j = 0; j < g_active.count && absorbed > 0.0lf; ++j) {
            const float own = homogeneous_band_of(g_active.medium[j], b).absorption;
            book_medium_absorption(cell, g_active.medium[j], b, absorbed * double(own) / double(h.x));
        }
        throughput[b - first] *= double(h.y) / extinction;
        alive = alive || throughput[b - first] > kPhotonWeightCutoff;
    }
    if (!alive) return false;

    int lead = first;
    for (int b = first + 1; b < end; ++b) lead = throughput[b - first] > throughput[lead - first] ? b : lead;
    const MediumScattering ms = homogeneous_phase_of(g_active, lead);
    const ScatteringMediumChoice choice = choose_scattering_medium_of(ms, next_float());
    if (choice.position < 0) return false;
    const vec3 d = path.direction;
    const float cos_theta = sample_henyey_greenstein_cosine(choice.g, next_float());
    const vec3 next = henyey_greenstein_direction(d, cos_theta, next_float());
    const float c = dot3(d, next);
    const float drawn = henyey_greenstein_mixture_of(ms, c);
    if (!(drawn > 0.0)) return false;
    for (int b = first; b < end; ++b) {
        if (b == lead || throughput[b - first] == 0.0lf) continue;
        throughput[b - first] *= double(henyey_greenstein_mixture_of(homogeneous_phase_of(g_active, b), c) / drawn);
    }
    if (!survive_roulette(path.segments)) return false;
    path.direction = normalize3(next);
    g_past_boundary = false;
    ++path.segments;
    return true;
}

// The closest hit of the step from `o` along d, as the photon's state asks
// for it: from a cell wall without the boundaries within a step of it; with
// homogeneous media from the point itself (past the boundary it stands on
// when it just crossed one); else a little ahead, an opaque surface lying on
// a boundary met as that surface.
bool next_hit(vec3 o, vec3 d, out Hit hit) {
    bool has_hit;
    if (g_on_wall) {
        // From the wall itself, so that no surface just past it is skipped;
        // the boundaries within the step are already accounted for by the
        // regions found past the wall.
        has_hit = trace_closest(o, d, 0.0, false, hit);
        for (int skip = 0; skip < 8 && has_hit && hit.t < kMediumStep && medium_of_material(hit.material) >= 0;
             ++skip) {
            has_hit = trace_closest(o, d, hit.t + 1e-6, false, hit);
        }
        g_on_wall = false;
    } else if (!g_any_homogeneous) {
        has_hit = trace_closest(o, d, kClosestHitTnear, false, hit);
    } else {
        has_hit = trace_closest(o, d, 0.0, g_past_boundary, hit);
    }
    if (!g_any_homogeneous && has_hit) hit = surface_on_boundary(hit, d);
    return has_hit;
}

// Photon `index` through a scene with optical media: the forward run's
// bookings, or in mode 0 the flux maps' as well. Returns the transport error
// bits of a path the run cannot trace (0 when traced).
uint trace_media_photon(uint64_t index) {
    Path path;
    if (!start_photon(index, path)) return 0u;
    const bool flux = iw(32) != 1;
    const int bands = iw(1);
    g_any_homogeneous = false;
    for (int k = 0; k < media_record_count(); ++k) g_any_homogeneous = g_any_homogeneous || is_homogeneous(k);
    g_past_boundary = false;
    g_on_wall = false;
    g_previous_cell = -1;
    g_recorded = 0;
    int boundary_crossings = 0;
    uint failure = containing_media(path.origin, path.direction, 0.0, g_active);
    if (failure != 0u) return failure;
    while (path.segments < iw(5)) {
        const vec3 o = path.origin, d = path.direction;
        Hit hit;
        const bool has_hit = next_hit(o, d, hit);
        const int boundary = has_hit ? medium_of_material(hit.material) : -1;
        const PeriodicWall wall = wall_ahead(o, d, path.crossings);
        const bool wall_first = periodic_wall_first(wall, true, has_hit, hit.t, boundary >= 0);

        if (g_active.count > 0 && g_any_homogeneous && !has_hit) {
            failure = containing_media(o, d, 0.0, g_active);
            if (failure != 0u) return failure;
        }
        if (g_active.count > 0) {
            float length = has_hit ? hit.t : kNoHitDistance;
            if (wall_first) length = wall.distance;
            int homogeneous = 0;
            for (int j = 0; j < g_active.count; ++j) homogeneous += is_homogeneous(g_active.medium[j]) ? 1 : 0;
            if (homogeneous > 0 && homogeneous < g_active.count) return kMixedMediaCollision;
            if (homogeneous > 0) {
                const float sigma_max = homogeneous_sampling_extinction();
                const float t = homogeneous_free_path(sigma_max, next_float());
                if (sigma_max > 0.0 && t < length) {
                    if (!photon_homogeneous_collision(path, o + d * t, sigma_max)) return 0u;
                    continue;
                }
            } else {
                float total;
                const MediumExtinctions sigma = region_extinctions(g_active, d.z, total);
                const float u = next_float();
                if (total > 0.0) {
                    const float t = media_free_path(total, u);
                    if (t < length) {
                        ++path.events;
                        const int position = select_interacting_medium_of(sigma, total, next_float());
                        if (position < 0) return 0u;
                        if (!photon_leaf_collision(path, o + d * t, position)) return 0u;
                        continue;
                    }
                }
            }
        }
        if (wall_first) {
            // Onto the opposite wall, in the regions found a step past it (a
            // hull face within the step is crossed by that step).
            path.origin = wrap_at_periodic_wall(o, d, wall, fw(20), fw(21));
            ++path.crossings;
            failure = containing_media(into_cell(path.origin + d * kMediumStep), d, 0.0, g_active);
            if (failure != 0u) return failure;
            g_on_wall = true;
            g_past_boundary = false;
            continue;
        }
        if (!has_hit) {
            for (int b = first_band(); b < end_band(); ++b) add_escaped(uint(b), power(b));
            // Leaving after scattering is upwelling out of the last cell.
            if (flux && path.segments >= 1 && g_previous_cell >= 0) {
                for (int b = first_band(); b < end_band(); ++b) {
                    add_upwelling(uint(b + bands * g_previous_cell), power(b));
                }
            }
            return 0u;
        }
        if (boundary >= 0) {
            if (++boundary_crossings > kMaxMediumCrossings) {
                return is_homogeneous(boundary) ? kBoundaryTraversalLimit : 0u;
            }
            if (!g_any_homogeneous) {
                if (!cross_medium_boundaries(g_active, hit, boundary, d)) return 0u;
                path.origin = hit.position + d * kMediumStep;
            } else {
                path.origin = hit.position;
                failure = containing_media(path.origin, d, kClosestHitTnear, g_active);
                if (failure != 0u) return failure;
                g_past_boundary = true;
            }
            continue;
        }
        ++path.events;
        if (flux) record_interaction(hit.position, g_previous_cell, g_recorded);
        if (hit.material < 0 || hit.material >= shading_tables[kTableMaterials]) return 0u;
        const OpticalMaterialRecord m = materials[hit.material];
        book_absorption(m, hit);
        if (!scatter(m, hit, path)) return 0u;
        if (!g_any_homogeneous && !pass_boundaries_on_surface(g_active, hit, d, path.direction)) return 0u;
        if (g_any_homogeneous) {
            failure = containing_media(path.origin, path.direction, 0.0, g_active);
            if (failure != 0u) return failure;
            g_past_boundary = false;
        }
    }
    return 0u;
}

#endif
