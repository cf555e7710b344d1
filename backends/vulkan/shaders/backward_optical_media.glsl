// The backward radiance path through optical media, step for step as
// core/transport/media_path.h: turbid leaf media (vegetation) and, with
// VORN_HOMOGENEOUS_MEDIA, homogeneous media (fog, water, smoke) beside them.
// The regions containing a point (an all-hits ray query with homogeneous
// media, else the stepping query; both in media_tracer.glsl), the
// optical-depth walk towards the sun through cell walls and boundaries with
// the hotspot correction, collisions with leaves, absorbing and emitting
// segments, and scattering in homogeneous media with the path's hero band and
// the Henyey-Greenstein phase function. Included by backward_optical_body.glsl
// after the surface event; the body's globals (throughput, the band group,
// the random stream) are the path's. Failures set bits of the transport error
// word and end the sample.
#ifndef VORN_BACKWARD_OPTICAL_MEDIA_GLSL
#define VORN_BACKWARD_OPTICAL_MEDIA_GLSL

#include "../../../core/physics/subset/medium_free_path.glsl"
#include "../../../core/physics/subset/active_medium_list.glsl"
#include "../../../core/physics/subset/planck.glsl"
#include "../../../core/physics/subset/homogeneous_medium.glsl"
#include "../../../core/physics/subset/henyey_greenstein.glsl"
#include "../../../core/physics/subset/leaf_projection.glsl"
#include "../../../core/physics/subset/leaf_normal_sampling.glsl"
#include "../../../core/physics/subset/hotspot.glsl"
#include "../../../core/physics/subset/boundary_crossing.glsl"

layout(std430, set = 0, binding = 13) readonly buffer Media { OpticalMediumRecord media[]; };
// Material -> medium, -1 for none.
layout(std430, set = 0, binding = 14) readonly buffer MaterialMedium { int material_medium[]; };

const float kSunTransmittanceFloor = 1e-8;

// What the media steps read of the run.
int media_record_count() { return pi(228); }
int media_map_entries() { return pi(232); }
int media_band_count() { return pi(8); }
int media_repetitions() { return periodic_scene() ? int(pf(156)) : 0; }
float media_cell_x() { return pf(144); }
float media_cell_y() { return pf(148); }
float media_top_z() { return pf(152); }

#include "media_tracer.glsl"

#ifdef VORN_HOMOGENEOUS_MEDIA
uint containing_media(vec3 point, vec3 d, float t_near, out ActiveMediumList list) {
    return containing_media_of_crossings(point, d, t_near, list);
}
#else
uint containing_media(vec3 point, vec3 d, float t_near, out ActiveMediumList list) {
    return containing_media_of_steps(point, d, t_near, list);
}
#endif

// ---- the path's state ----
ActiveMediumList g_active;  // regions containing the current point
ActiveMediumList g_camera;  // regions met by the first segment, with the length inside
bool g_first_segment;       // the path is on its camera segment
vec3 g_view;                // the reversed direction of the path's current segment
float g_sun_transmittance;  // of the last band-less sun walk
uint g_failure;             // transport error bits of the sample
int g_hero_band;            // the band carried since the first homogeneous collision, -1 before

#include "backward_optical_leaf_media.glsl"

// The camera segment's length inside each region of the camera list that
// the path is in.
void add_camera_length(float length) { add_length_in_active_regions(g_camera, g_active, length); }

// ---- the optical depth towards the sun ----
// With the camera list, for the hotspot.
#define VORN_OPTICAL_DEPTH_CAMERA
ActiveMediumList optical_depth_camera() { return g_camera; }
#include "media_sky_depth.glsl"

// Out of steps, a walk fails in scenes with homogeneous media.
#ifdef VORN_HOMOGENEOUS_MEDIA
const bool kAnyHomogeneous = true;
#else
const bool kAnyHomogeneous = false;
#endif

// The sun's transmittance of a walk: exp(-tau), 0 when blocked; on the
// camera segment corrected for the leaves the sun path shares with the
// camera path (the hotspot). `view` is the reversed camera direction.
float walk_transmittance(OpticalDepthResult walk, bool camera, vec3 view) {
    if (walk.blocked) return 0.0;
    if (!camera || g_camera.count == 0) return exp(-walk.tau);
    const vec3 sun = vec3(pf(112), pf(116), pf(120));
    HotspotRegions regions;
    regions.count = g_camera.count;
    VORN_DONT_UNROLL for (int i = 0; i < g_camera.count; ++i) {
        const int m = g_camera.medium[i];
        regions.region[i].sigma_sun = projection_lookup(m, sun.z);
        regions.region[i].sigma_view = projection_lookup(m, view.z);
        regions.region[i].leaf_length = media[m].leaf_characteristic_length;
        regions.region[i].sun_length = walk.len[i];
        regions.region[i].sun_tau = walk.tau_entry[i];
        regions.region[i].view_length = g_camera.value[i];
    }
    return hotspot_sun_transmittance_of(walk.tau, false, regions, sun, view);
}

// The sun seen from `o` through the media, per band of the group. With
// homogeneous media each band the path still carries is walked from
// `band_origin` (a band it no longer carries sees nothing); without them, and
// for a leaf's sunlit fraction (thermal mode), one band-less walk from `o`
// gives every band the same transmittance, none below the floor. False when
// the path cannot be traced on.
bool sun_visibility(vec3 o, vec3 band_origin, out float visibility[kGroup]) {
    const vec3 sun = vec3(pf(112), pf(116), pf(120));
    VORN_DONT_UNROLL for (int j = 0; j < kGroup; ++j) visibility[j] = 0.0;
#ifdef VORN_HOMOGENEOUS_MEDIA
    const bool per_band = pi(160) != 1;
#else
    const bool per_band = false;
#endif
    // One walk in the shader's code, for each band or once.
    VORN_DONT_UNROLL for (int j = 0; j < kGroup; ++j) {
        if (per_band ? j >= g_group_bands || throughput[j] == 0.0lf : j > 0) continue;
        const bool camera = !per_band && g_first_segment;
        const OpticalDepthResult walk = integrate_optical_depth(per_band ? band_origin : o, sun,
                                                                per_band ? g_first_band + j : -1, g_active, false,
                                                                camera, kAnyHomogeneous);
        g_failure |= walk.failure;
        if (walk.failure != 0u) return false;
        if (per_band) {
            visibility[j] = walk.blocked ? 0.0 : exp(-walk.tau);
        } else {
            g_sun_transmittance = walk_transmittance(walk, camera, g_view);
            const float v = g_sun_transmittance > kSunTransmittanceFloor ? g_sun_transmittance : 0.0;
            VORN_DONT_UNROLL for (int k = 0; k < kGroup; ++k) visibility[k] = v;
        }
    }
    return true;
}

#ifdef VORN_HOMOGENEOUS_MEDIA
// A collision in homogeneous media, as the surface event takes it (one sun
// walk for both): the hero band's coefficients summed over the regions.
struct MediumCollision {
    float sigma_s;
    float sigma_t;
    float source;
};
MediumCollision g_collision;

// The medium's emission and the collision's albedo. False when the path
// ends; else whether the sun is seen through the phase function.
bool collision_before_sun(int path_events, out bool sun_wanted) {
    const int j = g_hero_band - g_first_band;
    const float sigma_s = g_collision.sigma_s, sigma_t = g_collision.sigma_t;
    add(j, double(g_collision.source) * throughput[j] / double(sigma_t), 3, path_events);
    throughput[j] *= double(sigma_s / sigma_t);
    sun_wanted = false;
    if (!(sigma_s > 0.0) || !(throughput[j] > 0.0lf)) return false;
    const vec3 sun = vec3(pf(112), pf(116), pf(120));
    sun_wanted = pi(160) == 0 && length_squared3(sun) > 0.0;
    return true;
}

// The sun through the phase function (only the hero band is still carried:
// `visibility` is that band's walk), then the next direction. False when the
// path ends.
bool collision_after_sun(inout vec3 dir, int segments, int path_events, float visibility[kGroup], bool sun_wanted) {
    const int h = g_hero_band;
    const int j = h - g_first_band;
    const MediumScattering ms = homogeneous_phase_of(g_active, h);
    const vec3 d = dir;
    if (sun_wanted && visibility[j] > 0.0) {
        const vec3 sun = vec3(pf(112), pf(116), pf(120));
        const float phase = henyey_greenstein_mixture_of(ms, dot3(d, sun));
        add(j, double(visibility[j] * phase) * throughput[j] * double(spectral[pi(192) + h]), 1, path_events);
    }
    const ScatteringMediumChoice choice = choose_scattering_medium_of(ms, next_float());
    const float cos_theta = sample_henyey_greenstein_cosine(choice.g, next_float());
    const vec3 next = henyey_greenstein_direction(d, cos_theta, next_float());
    if (segments >= kCameraRouletteDepth) {
        const double ratio = double(g_collision.sigma_s / g_collision.sigma_t);
        const double q = min(1.0lf, max(throughput[j], ratio));
        if (q <= 0.0lf || q <= double(next_float())) return false;
        throughput[j] /= q;
    }
    dir = next;
    return true;
}
#endif

// One sample's path from the camera ray (origin, dir) through media and
// surfaces, after the terrain probe when one is pending. Sets `escaped` when
// it leaves the scene; false when it failed (the error bits are then set and
// the sample is discarded). Each of its steps that queries the scene is
// taken at one place of the loop (lavapipe compiles a whole traversal at
// each place a query proceeds): the closest hit (the probe's too), the
// regions containing a point, and the event (surface, leaf or collision)
// with its sun walk.
bool media_path(CameraModel camera, TerrainProbe probe, inout vec3 origin, inout vec3 dir, inout int segments,
                inout int path_events, out bool escaped, RayDifferentials differentials, inout uint queries) {
    escaped = false;
    g_failure = 0u;
    g_hero_band = -1;
    const int max_depth = pi(200);
    int collisions = 0, boundary_crossings = 0, crossings = 0;
    bool started = false;
#ifdef VORN_HOMOGENEOUS_MEDIA
    const int bands = pi(8);
    // Rays start on the point they leave (t 0) and ignore the boundary they
    // stand on unless they scattered there.
    bool scattered_last = true;
    // A segment that leaves the scene inside a medium goes on once the
    // regions around its start are looked up again.
    bool resume_segment = false;
#endif
    // Where the path moved to new regions, they are looked up at the top of
    // the loop: from the ray's origin with this near limit, in place of the
    // list. The camera list starts as the regions around the camera.
    bool regions_stale = true, camera_start = true;
    float regions_near = 0.0;
    // Past a cell wall the path goes on from the wall itself, its regions
    // looked up this far along it (periodic_cell.glsl).
    float regions_ahead = 0.0;
    bool from_wall = false;
    // The segment: from o along d to its closest hit.
    vec3 o = origin, d = dir;
    Hit hit;
    bool has_hit = false;
    int boundary = -1;
    PeriodicWall wall;
    bool wall_first = false;
    VORN_DONT_UNROLL for (;;) {
        if (!probe.pending && !started) {
            start_path(camera, origin, dir);
            started = true;
        }
        if (regions_stale && !probe.pending) {
            g_failure = containing_media(origin + dir * regions_ahead, dir, regions_near, g_active);
            if (g_failure != 0u) break;
            if (camera_start) g_camera = g_active;
            camera_start = false;
            regions_stale = false;
        }
#ifdef VORN_HOMOGENEOUS_MEDIA
        if (!resume_segment) {
#endif
            if (!probe.pending && segments - collisions >= max_depth) break;
            o = probe.pending ? probe_origin(probe, origin) : origin;
            d = probe.pending ? kTerrainProbeDirection : dir;
            if (!probe.pending) {
                g_first_segment = segments == 0;
                g_view = -d;
                ++queries;
            }
            const bool wall_start = from_wall && !probe.pending;
#ifdef VORN_HOMOGENEOUS_MEDIA
            float near = probe.pending ? kClosestHitTnear : 0.0;
            const bool past = !probe.pending && !scattered_last && !wall_start;
#else
            float near = wall_query_near(wall_start, kClosestHitTnear);
            const bool past = false;
#endif
            for (int pass = 0;; ++pass) {
                has_hit = trace_closest(o, d, near, past, hit);
#ifndef VORN_HOMOGENEOUS_MEDIA
                // The path steps past the boundaries it crosses (with
                // homogeneous media it restarts on them and meets a surface
                // there next).
                if (has_hit && !probe.pending) hit = surface_on_boundary(hit, d);
#endif
                if (!query_again_past_wall(wall_start, pass, has_hit, hit.t,
                                           has_hit && medium_of_material(hit.material) >= 0)) {
                    break;
                }
                near = wall_query_near_past(hit.t);
            }
            if (probe.pending) {
                origin = probe_result(probe, has_hit, hit, origin, dir);
                continue;
            }
            from_wall = false;
            boundary = has_hit ? medium_of_material(hit.material) : -1;
            wall = wall_ahead(o, d, crossings);
            // A boundary just beyond the wall is the wall itself (a hull filling the cell).
            wall_first = periodic_wall_first(wall, true, has_hit, hit.t, boundary >= 0);
#ifdef VORN_HOMOGENEOUS_MEDIA
            if (g_active.count > 0 && !has_hit) {
                // The regions around the segment's start (o, d: still the
                // path's origin and direction), in place of the list.
                regions_stale = true;
                regions_near = 0.0;
                regions_ahead = wall_start ? kWallRegionStep : 0.0;
                resume_segment = true;
                continue;
            }
        }
        resume_segment = false;
#endif

        // The segment ends at a leaf (`event` becomes that leaf), at a
        // collision in a homogeneous medium, or goes on.
        bool leaf = false, collision = false, crossed = false;
        Hit event = hit;
        if (g_active.count > 0) {
            float length = has_hit ? hit.t : kNoHitDistance;
            if (wall_first) length = wall.distance;
            int homogeneous = 0, scattering = 0;
#ifdef VORN_HOMOGENEOUS_MEDIA
            VORN_DONT_UNROLL for (int k = 0; k < g_active.count; ++k) {
                if (is_homogeneous(g_active.medium[k])) {
                    ++homogeneous;
                    if (media[g_active.medium[k]].maximum_scattering > 0.0) ++scattering;
                }
            }
            if (homogeneous > 0 && homogeneous < g_active.count) {
                // In homogeneous and leaf media at once: collisions there are not validated.
                g_failure = kMixedMediaCollision;
                break;
            }
#endif
            if (homogeneous == 0) {
                float total;
                const MediumExtinctions sigma = region_extinctions(g_active, d.z, total);
                const float u = next_float();
                if (total > 0.0) {
                    const float t = media_free_path(total, u);
                    if (t < length) {
                        if (segments == 0) add_camera_length(t);
                        const int position = select_interacting_medium_of(sigma, total, next_float());
                        if (position < 0) break;
                        event = leaf_hit(o + d * t, t, d, position);
                        leaf = true;
                    }
                }
            }
#ifdef VORN_HOMOGENEOUS_MEDIA
            else if (scattering == 0) {
                // Absorbing and emitting only: the segment's own radiance and its transmittance.
                VORN_DONT_UNROLL for (int j = 0; j < g_group_bands; ++j) {
                    float sigma = 0.0, source = 0.0;
                    VORN_DONT_UNROLL for (int k = 0; k < g_active.count; ++k) {
                        const HomogeneousBand hb = homogeneous_band_of(g_active.medium[k], g_first_band + j);
                        sigma += hb.absorption;
                        source += hb.source;
                    }
                    const AbsorbingSegment seg = absorbing_segment(sigma, source, length);
                    add(j, double(seg.emitted) * throughput[j], 3, path_events);
                    throughput[j] *= double(seg.transmittance);
                }
            } else {
                if (g_hero_band < 0) {
                    g_hero_band = choose_hero_band(next_float(), bands);
                    // A group without the hero band carries nothing from here on.
                    if (g_hero_band < g_first_band || g_hero_band >= g_first_band + g_group_bands) return true;
                    VORN_DONT_UNROLL for (int j = 0; j < kGroup; ++j) {
                        throughput[j] = g_first_band + j == g_hero_band ? throughput[j] * double(bands) : 0.0lf;
                    }
                }
                float sigma_s = 0.0, sigma_t = 0.0, source = 0.0;
                VORN_DONT_UNROLL for (int k = 0; k < g_active.count; ++k) {
                    const HomogeneousBand hb = homogeneous_band_of(g_active.medium[k], g_hero_band);
                    sigma_s += hb.scattering;
                    sigma_t += hb.absorption + hb.scattering;
                    source += hb.source;
                }
                const float t = homogeneous_free_path(sigma_t, next_float());
                if (t < length) {
                    g_collision.sigma_s = sigma_s;
                    g_collision.sigma_t = sigma_t;
                    g_collision.source = source;
                    event.position = o + d * t;
                    collision = true;
                }
            }
#endif
            if (!leaf && !collision && segments == 0 && (has_hit || wall_first)) add_camera_length(length);
        }

        if (!leaf && !collision) {
            if (wall_first) {
                // Onto the opposite wall, where the path goes on, in the
                // regions a step past it (the hull it leaves through the wall
                // need not be the one it enters).
                origin = periodic_wall_start(o, d, wall, pf(144), pf(148));
                ++crossings;
                from_wall = true;
                regions_stale = true;
                regions_near = 0.0;
                regions_ahead = kWallRegionStep;
                continue;
            }
            if (!has_hit) {
                escaped = true;
                break;
            }
            if (boundary >= 0) {
                if (++boundary_crossings > kMaxMediumCrossings) {
                    if (is_homogeneous(boundary)) g_failure = kBoundaryTraversalLimit;
                    break;
                }
                // The camera segment notes the leaf regions it enters.
                if (segments == 0 && !is_homogeneous(boundary) && find_active_medium(g_active, hit.instance) < 0 &&
                    find_active_medium(g_camera, hit.instance) < 0 &&
                    !append_active_medium(g_camera, boundary, hit.instance)) {
                    break;
                }
#ifdef VORN_HOMOGENEOUS_MEDIA
                // Through the boundary: the regions are those containing the hit.
                origin = hit.position;
                regions_stale = true;
                regions_near = kClosestHitTnear;
                regions_ahead = 0.0;
                scattered_last = false;
                continue;
#else
                // Through the boundary, a step on; the others crossed at the
                // same place are toggled below.
                if (!toggle_active_medium(g_active, boundary, hit.instance)) break;
                origin = hit.position + d * kMediumStep;
                crossed = true;
#endif
            }
        }
        if (!crossed) {
            // A surface, a leaf or a collision (one event in the shader's code).
            if (!collision) ++path_events;
            if (!surface_event(event, leaf, collision, origin, dir, segments, path_events, differentials)) break;
#ifdef VORN_HOMOGENEOUS_MEDIA
            if (collision) {
                ++path_events;
                ++collisions;
                origin = event.position;
                scattered_last = true;
                ++segments;
            } else if (!leaf) {
                // Off a surface: the regions around the new origin.
                regions_stale = true;
                regions_near = 0.0;
                regions_ahead = 0.0;
                scattered_last = true;
            }
#endif
        }
#ifndef VORN_HOMOGENEOUS_MEDIA
        // The medium boundaries lying where the path crossed one (but that
        // one), or on a surface it went through (a path sent back keeps its
        // regions), are toggled at one query.
        if (crossed || (!leaf && passes_through_surface(d, dir, event.geometric_normal))) {
            if (!toggle_boundaries_on_segment(g_active, hit.position - d * kClosestHitTnear, d,
                                              crossed ? kMediumStep + 2.0 * kClosestHitTnear : 2.0 * kClosestHitTnear,
                                              crossed ? hit.instance : -1)) {
                break;
            }
        }
#endif
    }
    if (g_failure != 0u) {
        atomicOr(error_word, g_failure);
        return false;
    }
    return true;
}

#endif
