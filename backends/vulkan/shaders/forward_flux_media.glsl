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
    // Rolled: indexing the fixed-size region list, the driver would copy the
    // band lookup once per slot at each of this function's call sites.
    VORN_DONT_UNROLL for (int j = 0; j < g_active.count; ++j) {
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

// The leaf of the region at list position `position` that a photon meets
// at p, as a bare point with a normal drawn for the travel direction d,
// facing the photon; its material is the medium's.
Hit leaf_at(vec3 p, vec3 d, int position) {
    const int medium = g_active.medium[position];
    const ProjectedLeafNormal leaf =
        sample_projected_leaf_normal_from(media[medium].leaf_angle_type, d, rng_state, rng_increment);
    Hit at;
    at.t = 0.0;
    at.grad_u = vec3(0.0);
    at.grad_v = vec3(0.0);
    at.position = p;
    at.normal = leaf.facing_normal;
    at.geometric_normal = leaf.facing_normal;
    at.texcoord = vec2(0.0);
    at.material = media[medium].material_id;
    at.primitive = -1;
    at.global_primitive = -1;
    at.instance = g_active.instance[position];
    at.has_texcoord = false;
    at.back_face = leaf.flipped;
    return at;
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
        VORN_DONT_UNROLL for (int j = 0; j < g_active.count && absorbed > 0.0lf; ++j) {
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
// a boundary met as that surface. One query site for all three (lavapipe
// compiles a whole traversal at each).
bool next_hit(vec3 o, vec3 d, out Hit hit) {
    // From the wall itself, so that no surface just past it is skipped; the
    // boundaries within the step are already accounted for by the regions
    // found past the wall (periodic_cell.glsl).
    const bool on_wall = g_on_wall;
    float t_near = wall_query_near(on_wall, g_any_homogeneous ? 0.0 : kClosestHitTnear);
    const bool past_boundary = !on_wall && g_any_homogeneous && g_past_boundary;
    bool has_hit;
    VORN_DONT_UNROLL for (int pass = 0;; ++pass) {
        has_hit = trace_closest(o, d, t_near, past_boundary, hit);
        if (!g_any_homogeneous && has_hit) hit = surface_on_boundary(hit, d);
        if (!query_again_past_wall(on_wall, pass, has_hit, hit.t, has_hit && medium_of_material(hit.material) >= 0)) {
            break;
        }
        t_near = wall_query_near_past(hit.t);
    }
    g_on_wall = false;
    return has_hit;
}

// Photon `index` through a scene with optical media: the forward run's
// bookings, or in mode 0 the flux maps' as well. Returns the transport error
// bits of a path the run cannot trace (0 when traced).
//
// Each kind of query is made at one place of the walk (lavapipe compiles a
// whole traversal at each): a step that needs the regions around a point
// asks for them and goes round the loop, whose top looks them up, and a leaf
// collision and a surface share the interaction.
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
    // The regions to look up at the top of the loop, and where.
    bool look_up = true;
    vec3 look_point = path.origin, look_direction = path.direction;
    float look_near = 0.0;
    // The step's hit is known: the lookup came between it and its free path.
    bool resume = false;
    Hit hit;
    bool has_hit = false;
    int boundary = -1;
    PeriodicWall wall;
    bool wall_first = false;
    VORN_DONT_UNROLL for (;;) {
        if (look_up) {
            const uint failure = containing_media(look_point, look_direction, look_near, g_active);
            if (failure != 0u) return failure;
            look_up = false;
        }
        const vec3 o = path.origin, d = path.direction;
        if (!resume) {
            if (path.segments >= iw(5)) return 0u;
            has_hit = next_hit(o, d, hit);
            boundary = has_hit ? medium_of_material(hit.material) : -1;
            wall = wall_ahead(o, d, path.crossings);
            wall_first = periodic_wall_first(wall, true, has_hit, hit.t, boundary >= 0);
            if (g_active.count > 0 && g_any_homogeneous && !has_hit) {
                look_up = true;
                look_point = o;
                look_direction = d;
                look_near = 0.0;
                resume = true;
                continue;
            }
        }
        resume = false;

        // A leaf collision on the way: the list position of its region, and where.
        int leaf_position = -1;
        vec3 leaf_point = o;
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
                        leaf_position = select_interacting_medium_of(sigma, total, next_float());
                        if (leaf_position < 0) return 0u;
                        leaf_point = o + d * t;
                    }
                }
            }
        }
        const bool at_leaf = leaf_position >= 0;
        bool crossing = false;  // a leaf-medium boundary is crossed
        if (!at_leaf) {
            if (wall_first) {
                // Onto the opposite wall, in the regions found a step past it
                // (a hull face within the step is crossed by that step).
                path.origin = periodic_wall_start(o, d, wall, fw(20), fw(21));
                ++path.crossings;
                look_up = true;
                look_point = into_cell(path.origin + d * kWallRegionStep);
                look_direction = d;
                look_near = 0.0;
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
                if (g_any_homogeneous) {
                    path.origin = hit.position;
                    look_up = true;
                    look_point = path.origin;
                    look_direction = d;
                    look_near = kClosestHitTnear;
                    g_past_boundary = true;
                    continue;
                }
                // Into or out of its region; then the others crossed at the same place (below).
                if (!toggle_active_medium(g_active, boundary, hit.instance)) return 0u;
                crossing = true;
            } else {
                ++path.events;
            }
        }

        if (!crossing) {
            // The interaction: a leaf absorbs into the grid and its medium's
            // row (after the triangles' rows) and scatters on from the point;
            // a surface as in the mesh path.
            int medium = -1, material = hit.material;
            if (at_leaf) {
                medium = g_active.medium[leaf_position];
                material = media[medium].material_id;
            }
            const bool known = material >= 0 && material < shading_tables[kTableMaterials];
            // A surface records its photon whatever its material, a leaf only with a known one.
            if (flux && (known || !at_leaf)) {
                record_interaction(at_leaf ? leaf_point : hit.position, g_previous_cell, g_recorded);
            }
            if (!known) return 0u;
            AbsorptionBooking k;
            if (at_leaf) {
                hit = leaf_at(leaf_point, d, leaf_position);
                k.terrain = false;
                k.cell = absorption_cell(leaf_point);
                k.row = iw(36) + medium;
                k.clamp = true;
            } else {
                k = surface_booking(hit);
            }
            vec3 next;
            if (!absorb_and_scatter(materials[material], hit, path, k, next)) return 0u;
            path.direction = next;
            path.origin = at_leaf ? leaf_point + next * kMediumStep
                                  : offset_ray_origin(hit.position, hit.geometric_normal, path.direction);
            ++path.segments;
            if (at_leaf) {
                g_past_boundary = false;
                continue;
            }
            if (g_any_homogeneous) {
                look_up = true;
                look_point = path.origin;
                look_direction = path.direction;
                look_near = 0.0;
                g_past_boundary = false;
                continue;
            }
            // Sent back off the surface, the path keeps its regions.
            if (!passes_through_surface(d, path.direction, hit.geometric_normal)) continue;
        }
        // The medium boundaries crossed at the same place as the boundary
        // just crossed (the step past it would skip them), or lying on the
        // surface the path goes on through, as cross_medium_boundaries and
        // pass_boundaries_on_surface take them, at one query site.
        if (!toggle_boundaries_on_segment(g_active, hit.position - d * kClosestHitTnear, d,
                                          crossing ? kMediumStep + 2.0 * kClosestHitTnear : 2.0 * kClosestHitTnear,
                                          crossing ? hit.instance : -1)) {
            return 0u;
        }
        if (crossing) path.origin = hit.position + d * kMediumStep;
    }
    return 0u;
}

#endif
