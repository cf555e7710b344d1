// Forward photons through turbid leaf media and surfaces, as steps over the
// media tracer of media_path.h: free paths through the regions the photon is
// in, leaf collisions (absorption into the grid and the medium's row,
// scattering off a leaf normal drawn for the travel direction), medium
// boundaries and periodic walls (no depth spent), opaque surfaces as in the
// mesh path. Written once for host and device code.
//
// Observation directions see out of the scene through the leaf media: a
// surface's contribution is weighted by the transmittance of the way out
// (exp(-optical depth), 0 behind an opaque surface); the hulls that bound
// the media are not obstacles. Homogeneous media are not handled here.
#pragma once

#include <math.h>
#include <stdint.h>

#include "core/transport/media_path.h"
#include "core/transport/photon_path.h"

namespace vorn::transport {

// Where the photon is: the regions containing it and the boundaries crossed.
struct PhotonMediaState {
    physics::ActiveMediumList active;
    int boundary_crossings = 0;
};

// Absorbs and scatters at a leaf of the region at list position `position`,
// at p. False when the path ends there.
template <class Sink>
VORN_HD bool photon_leaf_collision(const PhotonPathScene& k, const MediaPathScene& m, Photon& photon,
                                   const PhotonMediaState& s, physics::Vec3 p, int position, Sink& sink) {
    const int32_t medium = s.active.medium[position];
    const physics::OpticalTurbidMedium* rec = medium_record(m, medium);
    if (rec == nullptr) return false;
    const scene::SceneMaterial* material = k.shading.materials.at(rec->material_id);
    if (material == nullptr) return false;
    const physics::Vec3 d = photon.path.direction;
    const physics::ProjectedLeafNormal leaf = physics::sample_projected_leaf_normal(rec->leaf_angle_type, d, photon.rng);
    SurfaceHit at;
    SurfaceEvent e;
    leaf_event(*rec, *material, leaf, p, d, s.active.instance[position], at, e);

    const int64_t cell = forward_grid_cell(k, p);
    for (int b = 0; b < k.bands; ++b) {
        detail::set_photon_band(k, e.query, b);
        const float albedo = scene::surface_diffuse_albedo(k.shading, *material, e.query);
        const double absorbed = fmax(0.0, 1.0 - static_cast<double>(albedo)) * photon.power(b);
        if (!(absorbed > 0.0)) continue;
        book_grid(k, photon, cell, b, absorbed, sink);
        sink.add(kTallyMedium, b + static_cast<int64_t>(k.bands) * medium, absorbed);
    }
    physics::Vec3 wi;
    if (!scatter_photon(k, e, photon, wi)) return false;
    if (!survive_roulette(k, photon.path, photon.rng, photon.weights)) return false;
    photon.path.direction = physics::normalize(e.frame.to_world(wi));
    photon.path.origin = p + photon.path.direction * kMediumStep;
    ++photon.path.segments;
    return true;
}

// Forward photon `index` in a scene with turbid leaf media. Returns the
// transport error bits of a path the run cannot trace (0 when traced).
template <class Tracer, class Sink>
VORN_HD uint32_t trace_forward_media_photon(const PhotonPathScene& k, const MediaPathScene& m, const Tracer& tracer,
                                            uint64_t index, double* weights, Sink& sink) {
    Photon photon;
    if (!start_photon(k, index, weights, photon)) return 0;
    for (int b = 0; b < k.bands; ++b) {
        const double p = photon.power(b);
        if (p > 0.0) sink.add(kTallyIncident, b, p);
    }
    PathState& path = photon.path;
    PhotonMediaState s;
    uint32_t failure = tracer.containing_media(path.origin, path.direction, 0.0f, s.active);
    if (failure != 0) return failure;
    // The way out towards an observation direction, through the media the surface point is in.
    const auto transmittance = [&](physics::Vec3 o, physics::Vec3 v) {
        const OpticalDepthResult walk = integrate_optical_depth(k, m, tracer, o, v, s.active, nullptr, -1);
        failure |= walk.failure;
        return walk.blocked || walk.failure != 0 ? 0.0f : expf(-walk.tau);
    };
    while (path.segments < k.max_depth) {
        const physics::Vec3 o = path.origin, d = path.direction;
        ++path.queries;
        const SurfaceHit hit = tracer.closest_hit(o, d, kClosestHitTnear, kClosestHitTfar);
        const bool has_hit = hit.hit != 0;
        const int32_t boundary = has_hit ? medium_of_material(m, hit.material) : -1;
        const physics::PeriodicWall wall = wall_ahead(k, o, d, path.crossings);
        const bool wall_first = physics::periodic_wall_first(wall, true, has_hit, hit.t, boundary >= 0);

        if (s.active.count > 0) {
            float length = has_hit ? hit.t : kNoHitDistance;
            if (wall_first) length = wall.distance;
            float sigma[physics::kMaxOverlappingMedia];
            float total = 0.0f;
            for (int j = 0; j < s.active.count; ++j) {
                sigma[j] = region_extinction(m, s.active.medium[j], d);
                total += sigma[j];
            }
            const float u = photon.rng.next_float();
            if (total > 0.0f) {
                const float t = -logf(fmaxf(1.0f - u, 1e-7f)) / total;
                if (t < length) {
                    ++path.events;
                    const int position =
                        physics::select_interacting_medium(sigma, s.active.count, total, photon.rng.next_float());
                    if (position < 0) return 0;
                    if (!photon_leaf_collision(k, m, photon, s, o + d * t, position, sink)) return 0;
                    continue;
                }
            }
        }
        if (wall_first) {
            path.origin = physics::wrap_at_periodic_wall(o, d, wall, k.cell_x, k.cell_y) + d * kMediumStep;
            ++path.crossings;
            physics::ActiveMediumList here;
            failure = tracer.containing_media(path.origin, d, 0.0f, here);
            if (failure != 0) return failure;
            if (!physics::merge_active_media(s.active, here)) return 0;
            continue;
        }
        if (!has_hit) {
            book_forward_escape(k, photon, sink);
            return 0;
        }
        if (boundary >= 0) {
            if (++s.boundary_crossings > kMaxMediumCrossings) return 0;
            if (!cross_medium_boundaries(m, tracer, s.active, hit, boundary, d, kMediumStep)) return 0;
            path.origin = hit.position + d * kMediumStep;
            continue;
        }
        ++path.events;
        SurfaceEvent e;
        if (!surface_event(k, path, hit, e)) return 0;
        book_surface_absorption(k, e, photon, sink);
        book_observations(k, tracer, e, photon, transmittance, sink);
        if (failure != 0) return failure;
        if (!photon_scatters_on(k, tracer, e, photon)) return 0;
    }
    return 0;
}

}  // namespace vorn::transport
