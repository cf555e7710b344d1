// Photons through optical media and surfaces, as steps over the media
// tracer of media_path.h, for the forward run and the flux maps: free paths
// through the regions the photon is in, leaf collisions (absorption into the
// grid and the medium's row, scattering off a leaf normal drawn for the
// travel direction), collisions in homogeneous media (absorption, then
// Henyey-Greenstein scattering), medium boundaries and periodic walls (no
// depth spent), opaque surfaces as in the mesh path. Written once for host
// and device code.
//
// Homogeneous media are band dependent while a photon carries every band:
// free paths are drawn with the largest extinction over the bands, and each
// tentative collision is real with probability q, the weight-averaged share
// sigma_t,b / sigma_max; the bands are reweighted by share / q (real) or
// (1 - share) / (1 - q) (null), so every band keeps its expected power and
// the total weight stays as it was. A real collision absorbs
// sigma_a,b / sigma_t,b of each band and scatters the rest into a direction
// drawn from the phase function of the band carrying the most weight; the
// other bands are weighted by the ratio of their phase function to it.
//
// Observation directions see out of the scene through the media: every
// scattering event books what it sends straight towards each of them (a
// surface or a leaf its BSDF value with its normal, a homogeneous collision
// its phase function times the scattered share), weighted by the
// transmittance of the way out (exp(-optical depth), exact through leaf and
// homogeneous media, per band through homogeneous media, 0 behind an opaque
// surface); the hulls that bound the media are not obstacles. At the first
// event of a sun photon in leaf media the way out shares leaves with the way
// in (the hotspot): its transmittance is corrected as the backward walk
// corrects the sun's at the first event of a camera path, over the regions
// the photon crossed and its length inside each; later events, sky photons
// and scenes with homogeneous media keep the plain transmittance.
#pragma once

#include <math.h>
#include <stdint.h>

#include "core/physics/henyey_greenstein.h"
#include "core/physics/homogeneous_medium.h"
#include "core/transport/media_path.h"
#include "core/transport/photon_path.h"

namespace vorn::transport {

VORN_HD inline int32_t spectral_block_bands(const PhotonPathScene& k) { return k.spectral_bands; }

// Where the photon is: the regions containing it, the boundaries crossed,
// and for flux maps its last interaction.
struct PhotonMediaState {
    physics::ActiveMediumList active;
    int boundary_crossings = 0;
    bool past_boundary = false;  // homogeneous scenes: the last event crossed a boundary
    bool on_wall = false;        // the photon has just been moved onto a cell wall
    bool flux = false;
    FluxRecord record;
    // A sun photon booking observation directions in leaf media: before its
    // first event, the leaf regions it has crossed with its length inside
    // each (the backward walk's camera list, seen from the sun).
    bool sun_path_kept = false;
    physics::ActiveMediumList sun_path;
};

// Whether the way out of the photon's current event shares leaves with its
// way in (see the top of this file).
VORN_HD inline bool hotspot_event(const PhotonMediaState& s, const Photon& photon) {
    return s.sun_path_kept && photon.path.segments == 0;
}

namespace detail {

// Power absorbed in medium `medium` at grid cell `cell` (-1: not booked).
template <class Sink>
VORN_HD void book_medium_absorption(const PhotonPathScene& k, const Photon& photon, int64_t cell, int32_t medium,
                                    int b, double absorbed, Sink& sink) {
    if (cell < 0 || !(absorbed > 0.0)) return;
    book_grid(k, photon, cell, b, absorbed, sink);
    sink.add(kTallyMedium, b + static_cast<int64_t>(k.bands) * medium, absorbed);
}

// Sums of the homogeneous coefficients of band b over the listed regions.
struct HomogeneousSums {
    float absorption = 0.0f, scattering = 0.0f;
};

VORN_HD inline HomogeneousSums homogeneous_sums(const PhotonPathScene& k, const MediaPathScene& m,
                                                const physics::ActiveMediumList& active, int b) {
    HomogeneousSums s;
    for (int j = 0; j < active.count; ++j) {
        const physics::OpticalTurbidMedium* rec = medium_record(m, active.medium[j]);
        if (rec == nullptr) continue;
        const physics::HomogeneousBand hb = homogeneous_band_of(k, *rec, b);
        s.absorption += hb.absorption;
        s.scattering += hb.scattering;
    }
    return s;
}

// Scattering coefficients and asymmetries of band b per listed region.
VORN_HD inline void homogeneous_phase(const PhotonPathScene& k, const MediaPathScene& m,
                                      const physics::ActiveMediumList& active, int b, float* ss, float* gg) {
    for (int j = 0; j < active.count; ++j) {
        const physics::OpticalTurbidMedium* rec = medium_record(m, active.medium[j]);
        const physics::HomogeneousBand hb =
            rec != nullptr ? homogeneous_band_of(k, *rec, b) : physics::HomogeneousBand{0.0f, 0.0f, 0.0f, 0.0f};
        ss[j] = hb.scattering;
        gg[j] = hb.asymmetry;
    }
}

}  // namespace detail

// Largest extinction over the bands of the listed homogeneous regions.
VORN_HD inline float homogeneous_sampling_extinction(const PhotonPathScene& k, const MediaPathScene& m,
                                                     const physics::ActiveMediumList& active) {
    float most = 0.0f;
    for (int b = 0; b < k.bands; ++b) {
        const detail::HomogeneousSums s = detail::homogeneous_sums(k, m, active, b);
        most = fmaxf(most, s.absorption + s.scattering);
    }
    return most;
}

// Absorbs at a leaf of the region at list position `position`, at p, books
// what the leaf sends towards the observation directions (`visibility` as
// for book_observations), and scatters. False when the path ends there.
template <class Tracer, class Visibility, class Sink>
VORN_HD bool photon_leaf_collision(const PhotonPathScene& k, const MediaPathScene& m, const Tracer& tracer,
                                   Photon& photon, PhotonMediaState& s, physics::Vec3 p, int position,
                                   const Visibility& visibility, Sink& sink) {
    const int32_t medium = s.active.medium[position];
    const physics::OpticalTurbidMedium* rec = medium_record(m, medium);
    if (rec == nullptr) return false;
    const scene::SceneMaterial* material = k.shading.materials.at(rec->material_id);
    if (material == nullptr) return false;
    if (s.flux) record_flux_interaction(k, photon, p, s.record, sink);
    const physics::Vec3 d = photon.path.direction;
    const physics::ProjectedLeafNormal leaf = physics::sample_projected_leaf_normal(rec->leaf_angle_type, d, photon.rng);
    SurfaceHit at;
    SurfaceEvent e;
    leaf_event(*rec, *material, leaf, p, d, s.active.instance[position], at, e);

    const int64_t cell = absorption_cell(k, p);
    for (int b = 0; b < k.bands; ++b) {
        detail::set_photon_band(k, e.query, b);
        const float albedo = surface_albedo_from(k.shading, *material, e.query, e.frame, e.wo);
        const double absorbed = fmax(0.0, 1.0 - static_cast<double>(albedo)) * photon.power(b);
        detail::book_medium_absorption(k, photon, cell, medium, b, absorbed, sink);
    }
    book_observations(k, tracer, e, photon, visibility, m.any_homogeneous, sink);
    physics::Vec3 wi;
    if (!scatter_photon(k, e, photon, wi)) return false;
    if (!survive_roulette(k, photon.path, photon.rng, photon.weights)) return false;
    photon.path.direction = physics::normalize(e.frame.to_world(wi));
    photon.path.origin = p + photon.path.direction * kMediumStep;
    s.past_boundary = false;
    ++photon.path.segments;
    return true;
}

// What a real collision in homogeneous media at p sends straight towards
// each upward observation direction v: per band the scattered power (the
// photon's weight after the collision's absorption) times the phase function
// of the listed regions for the turn from the travel direction d to v (per
// steradian), times the band's transmittance `visibility(p, v, b)` of the
// way out.
template <class Visibility, class Sink>
VORN_HD void book_medium_observations(const PhotonPathScene& k, const MediaPathScene& m,
                                      const physics::ActiveMediumList& active, const Photon& photon, physics::Vec3 p,
                                      physics::Vec3 d, const Visibility& visibility, Sink& sink) {
    for (int64_t i = 0; i < static_cast<int64_t>(k.observations.size()); ++i) {
        const physics::Vec3 v = k.observations[i];
        if (!(v.z > 0.0f)) continue;
        const float c = physics::dot(d, v);
        for (int b = 0; b < k.bands; ++b) {
            const double power = photon.power(b);
            if (!(power > 0.0)) continue;
            float ss[physics::kMaxOverlappingMedia], gg[physics::kMaxOverlappingMedia];
            detail::homogeneous_phase(k, m, active, b, ss, gg);
            const float phase = physics::henyey_greenstein_mixture(ss, gg, active.count, c);
            if (!(phase > 0.0f)) continue;
            const double value = power * phase * visibility(p, v, b);
            if (value > 0.0) sink.add(kTallyBrf, i * k.bands + b, value);
        }
    }
}

// A tentative collision at p in homogeneous media drawn with extinction
// `sigma_max` (see the top of this file); a real one books what it sends
// towards the observation directions (`visibility(p, v, band)`, the way out
// per band). False when the path ends there.
template <class Visibility, class Sink>
VORN_HD bool photon_homogeneous_collision(const PhotonPathScene& k, const MediaPathScene& m, Photon& photon,
                                          PhotonMediaState& s, physics::Vec3 p, float sigma_max,
                                          const Visibility& visibility, Sink& sink) {
    double* w = photon.weights.throughput;
    double carried = 0.0, real = 0.0;
    for (int b = 0; b < k.bands; ++b) {
        const detail::HomogeneousSums h = detail::homogeneous_sums(k, m, s.active, b);
        carried += w[b];
        real += w[b] * fmin(1.0, static_cast<double>(h.absorption + h.scattering) / sigma_max);
    }
    if (!(carried > 0.0)) return false;
    const double q = real / carried;
    const bool is_real = static_cast<double>(photon.rng.next_float()) < q;
    bool alive = false;
    for (int b = 0; b < k.bands; ++b) {
        const detail::HomogeneousSums h = detail::homogeneous_sums(k, m, s.active, b);
        const double share = fmin(1.0, static_cast<double>(h.absorption + h.scattering) / sigma_max);
        w[b] *= is_real ? share / q : (1.0 - share) / (1.0 - q);
        alive = alive || w[b] > kPhotonWeightCutoff;
    }
    if (!alive) return false;
    photon.path.origin = p;
    s.past_boundary = false;  // the boundary is behind; one just ahead must be met
    if (!is_real) return true;

    ++photon.path.events;
    if (s.flux) record_flux_interaction(k, photon, p, s.record, sink);
    const int64_t cell = absorption_cell(k, p);
    alive = false;
    for (int b = 0; b < k.bands; ++b) {
        const detail::HomogeneousSums h = detail::homogeneous_sums(k, m, s.active, b);
        const double extinction = static_cast<double>(h.absorption) + h.scattering;
        if (!(extinction > 0.0)) {
            w[b] = 0.0;  // a band the medium does not touch never collides for real
            continue;
        }
        const double absorbed = photon.power(b) * h.absorption / extinction;
        // Every listed region's share of the absorption goes to its row.
        for (int j = 0; j < s.active.count && absorbed > 0.0; ++j) {
            const physics::OpticalTurbidMedium* rec = medium_record(m, s.active.medium[j]);
            const float own = rec != nullptr ? homogeneous_band_of(k, *rec, b).absorption : 0.0f;
            detail::book_medium_absorption(k, photon, cell, s.active.medium[j], b, absorbed * own / h.absorption,
                                           sink);
        }
        w[b] *= h.scattering / extinction;
        alive = alive || w[b] > kPhotonWeightCutoff;
    }
    book_medium_observations(k, m, s.active, photon, p, photon.path.direction, visibility, sink);
    if (!alive) return false;

    int lead = 0;
    for (int b = 1; b < k.bands; ++b) lead = w[b] > w[lead] ? b : lead;
    float ss[physics::kMaxOverlappingMedia], gg[physics::kMaxOverlappingMedia];
    detail::homogeneous_phase(k, m, s.active, lead, ss, gg);
    const physics::ScatteringMediumChoice choice =
        physics::choose_scattering_medium(ss, gg, s.active.count, photon.rng.next_float());
    if (choice.position < 0) return false;
    const physics::Vec3 d = photon.path.direction;
    const float cos_theta = physics::sample_henyey_greenstein_cosine(choice.g, photon.rng.next_float());
    const physics::Vec3 next = physics::henyey_greenstein_direction(d, cos_theta, photon.rng.next_float());
    const float c = physics::dot(d, next);
    const float drawn = physics::henyey_greenstein_mixture(ss, gg, s.active.count, c);
    if (!(drawn > 0.0f)) return false;
    for (int b = 0; b < k.bands; ++b) {
        if (b == lead || w[b] == 0.0) continue;
        float sb[physics::kMaxOverlappingMedia], gb[physics::kMaxOverlappingMedia];
        detail::homogeneous_phase(k, m, s.active, b, sb, gb);
        w[b] *= static_cast<double>(physics::henyey_greenstein_mixture(sb, gb, s.active.count, c) / drawn);
    }
    if (!survive_roulette(k, photon.path, photon.rng, photon.weights)) return false;
    photon.path.direction = physics::normalize(next);
    s.past_boundary = false;
    ++photon.path.segments;
    return true;
}

// Photon `index` through a scene with optical media: the forward run's
// bookings, or with `flux` the flux maps' (interactions recorded, no
// observation directions). Returns the transport error bits of a path the
// run cannot trace (0 when traced).
template <class Tracer, class Sink>
VORN_HD uint32_t trace_media_photon(const PhotonPathScene& k, const MediaPathScene& m, const Tracer& tracer,
                                    uint64_t index, double* weights, bool flux, Sink& sink) {
    Photon photon;
    if (!start_photon(k, index, weights, photon)) return 0;
    book_incident(k, photon, sink);
    PathState& path = photon.path;
    PhotonMediaState s;
    s.flux = flux;
    uint32_t failure = tracer.containing_media(path.origin, path.direction, 0.0f, s.active);
    if (failure != 0) return failure;
    s.sun_path_kept = !flux && !m.any_homogeneous && photon.launch.from_sun && k.observations.size() > 0;
    if (s.sun_path_kept) s.sun_path = s.active;
    // The way out towards an observation direction, through the media the
    // event point is in: leaf media for every band at once, homogeneous
    // media band by band. The optical depth is exact, so exp(-tau) is the
    // transmittance itself, not an estimate of it; at a sun photon's first
    // event it is corrected for the hotspot.
    const auto transmittance = [&](physics::Vec3 o, physics::Vec3 v, int band) {
        if (band < 0 && m.any_homogeneous) return 1.0f;
        const physics::ActiveMediumList* shared = hotspot_event(s, photon) ? &s.sun_path : nullptr;
        const OpticalDepthResult walk = integrate_optical_depth(k, m, tracer, o, v, s.active, shared, band);
        failure |= walk.failure;
        return walk.failure != 0 ? 0.0f : walk_transmittance(m, walk, shared, v, -path.direction);
    };
    while (path.segments < k.max_depth) {
        const physics::Vec3 o = path.origin, d = path.direction;
        ++path.queries;
        // The photon steps past the boundaries it crosses (with homogeneous
        // media it restarts on them and meets a surface there next); from a
        // wall it starts on the wall itself.
        const SurfaceHit hit =
            walk_closest_hit(m, tracer, o, d, m.any_homogeneous ? 0.0f : kClosestHitTnear,
                             m.any_homogeneous && s.past_boundary, !m.any_homogeneous, s.on_wall);
        s.on_wall = false;
        const bool has_hit = hit.hit != 0;
        const int32_t boundary = has_hit ? medium_of_material(m, hit.material) : -1;
        const physics::PeriodicWall wall = wall_ahead(k, o, d, path.crossings);
        const bool wall_first = physics::periodic_wall_first(wall, true, has_hit, hit.t, boundary >= 0);

        if (s.active.count > 0 && m.any_homogeneous && !has_hit) {
            failure = tracer.containing_media(o, d, 0.0f, s.active);
            if (failure != 0) return failure;
        }
        if (s.active.count > 0) {
            float length = has_hit ? hit.t : kNoHitDistance;
            if (wall_first) length = wall.distance;
            int homogeneous = 0;
            for (int j = 0; j < s.active.count; ++j) {
                const physics::OpticalTurbidMedium* rec = medium_record(m, s.active.medium[j]);
                homogeneous += rec != nullptr && is_homogeneous(*rec) ? 1 : 0;
            }
            if (homogeneous > 0 && homogeneous < s.active.count) return kMixedMediaCollision;
            if (homogeneous > 0) {
                const float sigma_max = homogeneous_sampling_extinction(k, m, s.active);
                const float t = physics::homogeneous_free_path(sigma_max, photon.rng.next_float());
                if (sigma_max > 0.0f && t < length) {
                    const bool on =
                        photon_homogeneous_collision(k, m, photon, s, o + d * t, sigma_max, transmittance, sink);
                    if (failure != 0) return failure;
                    if (!on) return 0;
                    continue;
                }
            } else {
                float sigma[physics::kMaxOverlappingMedia];
                float total = 0.0f;
                for (int j = 0; j < s.active.count; ++j) {
                    sigma[j] = region_extinction(m, s.active.medium[j], d);
                    total += sigma[j];
                }
                const float u = photon.rng.next_float();
                if (total > 0.0f) {
                    const float t = physics::media_free_path(total, u);
                    if (t < length) {
                        ++path.events;
                        if (hotspot_event(s, photon)) physics::add_length_in_active_regions(s.sun_path, s.active, t);
                        const int position =
                            physics::select_interacting_medium(sigma, s.active.count, total, photon.rng.next_float());
                        if (position < 0) return 0;
                        const bool on = photon_leaf_collision(k, m, tracer, photon, s, o + d * t, position,
                                                              transmittance, sink);
                        if (failure != 0) return failure;
                        if (!on) return 0;
                        continue;
                    }
                }
            }
            if (hotspot_event(s, photon) && (has_hit || wall_first)) {
                physics::add_length_in_active_regions(s.sun_path, s.active, length);
            }
        }
        if (wall_first) {
            // Onto the opposite wall, in the regions found a step past it (a
            // hull face within the step is crossed by that step, so the list
            // is the one found there, not the old one plus it).
            path.origin = physics::periodic_wall_start(o, d, wall, k.cell_x, k.cell_y);
            ++path.crossings;
            failure =
                tracer.containing_media(into_cell(k, path.origin + d * physics::kWallRegionStep), d, 0.0f, s.active);
            if (failure != 0) return failure;
            s.on_wall = true;
            s.past_boundary = false;
            continue;
        }
        if (!has_hit) {
            book_forward_escape(k, photon, sink);
            if (s.flux) book_flux_escape(k, photon, s.record, sink);
            return 0;
        }
        if (boundary >= 0) {
            if (++s.boundary_crossings > kMaxMediumCrossings) {
                return is_homogeneous(*medium_record(m, boundary)) ? kBoundaryTraversalLimit : 0;
            }
            // A leaf region entered on the way in; with more than the list
            // holds the photon's way out goes uncorrected.
            if (hotspot_event(s, photon) && physics::find_active_medium(s.active, hit.instance) < 0 &&
                physics::find_active_medium(s.sun_path, hit.instance) < 0 &&
                !physics::append_active_medium(s.sun_path, boundary, hit.instance)) {
                s.sun_path_kept = false;
            }
            if (!m.any_homogeneous) {
                if (!cross_medium_boundaries(m, tracer, s.active, hit, boundary, d, kMediumStep)) return 0;
                path.origin = hit.position + d * kMediumStep;
            } else {
                path.origin = hit.position;
                failure = tracer.containing_media(path.origin, d, kClosestHitTnear, s.active);
                if (failure != 0) return failure;
                s.past_boundary = true;
            }
            continue;
        }
        ++path.events;
        if (s.flux) record_flux_interaction(k, photon, hit.position, s.record, sink);
        SurfaceEvent e;
        if (!surface_event(k, path, hit, e)) return 0;
        book_surface_absorption(k, e, photon, sink);
        book_observations(k, tracer, e, photon, transmittance, m.any_homogeneous, sink);
        if (failure != 0) return failure;
        if (!photon_scatters_on(k, tracer, e, photon)) return 0;
        if (!m.any_homogeneous && !pass_boundaries_on_surface(m, tracer, s.active, hit, d, path.direction)) return 0;
        if (m.any_homogeneous) {
            failure = tracer.containing_media(path.origin, path.direction, 0.0f, s.active);
            if (failure != 0) return failure;
            s.past_boundary = false;
        }
    }
    return 0;
}

// Forward photon `index` in a scene with optical media.
template <class Tracer, class Sink>
VORN_HD uint32_t trace_forward_media_photon(const PhotonPathScene& k, const MediaPathScene& m, const Tracer& tracer,
                                            uint64_t index, double* weights, Sink& sink) {
    return trace_media_photon(k, m, tracer, index, weights, false, sink);
}

// Flux photon `index` in a scene with optical media: the maps and the
// absorption, escape and incident tallies.
template <class Tracer, class Sink>
VORN_HD uint32_t trace_flux_media_photon(const PhotonPathScene& k, const MediaPathScene& m, const Tracer& tracer,
                                         uint64_t index, double* weights, Sink& sink) {
    return trace_media_photon(k, m, tracer, index, weights, true, sink);
}

}  // namespace vorn::transport
