// Four-component classification of one pixel of an orthographic sensor:
// each jittered ray's first surface is terrain or vegetation, sunlit or
// shaded. A step over the tracer of backward_path.h, for host and device.
//
// In a scene with optical media a ray is walked through them as the
// backward run walks its camera rays: free paths through the leaf regions
// it is in, medium boundaries crossed, periodic walls wrapped. A sampled
// leaf collision is vegetation; otherwise the opaque surface behind the
// leaves is classified. The point is sunlit with the probability the backward
// run's sun term gives it: the transmittance of the leaves along the sun ray
// (0 behind an opaque surface), corrected for the leaves the sun ray shares
// with the view ray (the hotspot, walk_transmittance of media_path.h), one
// draw against it. Homogeneous media (fog, water) are neither vegetation nor
// terrain and intercept nothing here.
#pragma once

#include <stdint.h>

#include "core/physics/active_medium_list.h"
#include "core/physics/camera.h"
#include "core/physics/four_component.h"
#include "core/physics/hd.h"
#include "core/physics/medium_free_path.h"
#include "core/physics/pcg32.h"
#include "core/physics/periodic_cell.h"
#include "core/physics/vec3.h"
#include "core/transport/early_stop.h"
#include "core/transport/media_path.h"
#include "core/transport/path_constants.h"
#include "core/transport/surface_hit.h"

namespace vorn::transport {

struct FourComponentScene {
    physics::CameraModel camera;  // xform, width, height and the orthographic extents are read
    physics::Vec3 sun{0.0f, 0.0f, 0.0f};  // unit, towards the sun; zero when there is none
    int32_t repetitions = 0;
    float cell_x = 0.0f, cell_y = 0.0f;
    float top_z = 0.0f;
    int32_t terrain_instance = -1;
    int32_t samples = 0;
};

namespace detail {

// Counts each sample's class (-1: it met nothing) into the pixel's label
// and fractions; `see(origin, direction, rng, on_cell_face)` classifies one
// sample ray, whose origin was moved onto the periodic cell's boundary when
// `on_cell_face`. Seeded from the pixel alone. A stop leaves the pixel
// unfinished.
template <class See, class Stop>
VORN_HD void classify_samples(const FourComponentScene& k, int x, int y, uint8_t& label, float fractions[4],
                              const See& see, const Stop& stop) {
    const uint64_t pixel =
        static_cast<uint64_t>(y) * static_cast<uint64_t>(k.camera.width) + static_cast<uint64_t>(x);
    physics::Pcg32 rng;
    rng.seed(pixel, physics::kFourComponentSequence);
    int32_t counts[4] = {0, 0, 0, 0};
    int32_t hits = 0;
    const bool periodic = k.repetitions > 0 && k.cell_x > 0.0f && k.cell_y > 0.0f;
    for (int32_t s = 0; s < k.samples; ++s) {
        if (stop()) return;
        const float jx = rng.next_float();
        const float jy = rng.next_float();
        physics::Vec3 origin, d;
        if (!physics::four_component_ray(k.camera, x, y, jx, jy, origin, d)) continue;
        bool on_cell_face = false;
        if (periodic) {
            const physics::Vec3 entry = physics::periodic_entry(origin, d, k.top_z, k.cell_x, k.cell_y);
            on_cell_face = entry.x != origin.x || entry.y != origin.y || entry.z != origin.z;
            origin = entry;
        }
        const int32_t c = see(origin, d, rng, on_cell_face);
        if (c < 0) continue;
        ++counts[c];
        ++hits;
    }
    label = static_cast<uint8_t>(physics::four_component_label(counts[0], counts[1], counts[2], counts[3], hits));
    for (int c = 0; c < 4; ++c) fractions[c] = physics::four_component_fraction(counts[c], hits, k.samples);
}

}  // namespace detail

// Label (0 nothing, 1 sunlit terrain, 2 sunlit vegetation, 3 shaded terrain,
// 4 shaded vegetation) and the fraction of the requested samples in each
// of the four classes, in a scene without optical media. A ray of a
// repetitive scene goes on through the tile's walls, as the backward path
// does, to the first surface of the endless canopy. A stop leaves the pixel
// unfinished.
template <class Tracer, class Stop = NeverStop>
VORN_HD void classify_four_component_pixel(const FourComponentScene& k, const Tracer& tracer, int x, int y,
                                           uint8_t& label, float fractions[4], const Stop& stop = Stop{}) {
    detail::classify_samples(k, x, y, label, fractions, [&](physics::Vec3 origin, physics::Vec3 d, physics::Pcg32&,
                                                            bool on_cell_face) {
        PathState path = periodic_path(k, origin, d, on_cell_face);
        SurfaceHit hit;
        if (!next_surface(k, tracer, path, hit)) return -1;
        const bool terrain = k.terrain_instance >= 0 && hit.instance == k.terrain_instance;
        // Without a sun everything is in the shade.
        bool shaded = physics::length_squared(k.sun) == 0.0f;
        if (!shaded) {
            const physics::Vec3 o = tracer.offset_origin(hit.position, hit.geometric_normal, k.sun);
            shaded = tracer.sun_occluded(o, k.sun, kSunShadowRayExtent);
        }
        return static_cast<int>(physics::four_component_class(terrain, shaded));
    }, stop);
}

// What a ray walked through leaf media meets first.
enum FourComponentSight : uint8_t { kSightNothing = 0, kSightLeaf, kSightSurface };

struct FourComponentInterception {
    uint8_t sight = kSightNothing;
    physics::Vec3 position{0.0f, 0.0f, 0.0f};
    SurfaceHit hit;                    // the opaque surface, for kSightSurface
    physics::ActiveMediumList active;  // the regions containing the position
    bool crossed_whole = true;         // every leaf region crossed fitted the caller's list
    uint32_t failure = 0;              // transport error bits: the walk could not go on
};

namespace detail {

// Walks a ray from `origin` along unit `d`, starting in the regions `active`,
// stretch by stretch to the first leaf `stretch` places or the first opaque
// surface (kSightNothing when it leaves the scene, or ends on a full region
// list or too many crossings). `stretch(active, sigma, total, length)` is
// called for every stretch inside leaf regions of positive extinction
// (`sigma` per listed region, 0 for a homogeneous one, `total` their sum,
// `length` up to the next surface, boundary or wall, kNoHitDistance for
// neither) and returns the distance of the leaf met, or one not below
// `length` for none. With `crossed`, the leaf regions the ray crosses are
// listed there with its length inside each.
template <class Tracer, class Stretch>
VORN_HD FourComponentInterception walk_through_leaves(const FourComponentScene& k, const MediaPathScene& m,
                                                      const Tracer& tracer, physics::Vec3 origin, physics::Vec3 d,
                                                      physics::ActiveMediumList active,
                                                      physics::ActiveMediumList* crossed, const Stretch& stretch) {
    FourComponentInterception r;
    int crossings = 0, boundaries = 0;
    bool from_wall = false;  // the walk has just come through a cell wall onto it
    for (;;) {
        // The walk steps past the boundaries it crosses: an opaque surface
        // lying on one (a canopy standing on the ground) is met first.
        const SurfaceHit hit = walk_closest_hit(m, tracer, origin, d, kClosestHitTnear, false, true, from_wall);
        from_wall = false;
        const WalkStretch w = walk_stretch(k, m, hit, origin, d, crossings);
        // Leaves only: a homogeneous region's extinction takes no part.
        float sigma[physics::kMaxOverlappingMedia];
        float total = 0.0f;
        for (int j = 0; j < active.count; ++j) {
            const physics::OpticalTurbidMedium* rec = medium_record(m, active.medium[j]);
            sigma[j] = rec != nullptr && !is_homogeneous(*rec) ? region_extinction(m, active.medium[j], d) : 0.0f;
            total += sigma[j];
        }
        const float t = total > 0.0f ? stretch(active, sigma, total, w.length) : w.length;
        if (t < w.length) {
            if (crossed != nullptr) physics::add_length_in_active_regions(*crossed, active, t);
            r.sight = kSightLeaf;
            r.position = origin + d * t;
            r.active = active;
            return r;
        }
        if (crossed != nullptr && (w.has_hit || w.wall_first)) {
            physics::add_length_in_active_regions(*crossed, active, w.length);
        }
        if (w.wall_first) {
            r.failure = walk_through_wall(k, tracer, w.wall, d, origin, crossings, active);
            if (r.failure != 0) return r;
            from_wall = true;
            continue;
        }
        if (!w.has_hit) return r;
        if (w.boundary < 0) {
            r.sight = kSightSurface;
            r.position = hit.position;
            r.hit = hit;
            r.active = active;
            return r;
        }
        if (++boundaries > kMaxMediumCrossings) return r;
        if (crossed != nullptr && !is_homogeneous(*medium_record(m, w.boundary)) &&
            physics::find_active_medium(active, hit.instance) < 0 &&
            physics::find_active_medium(*crossed, hit.instance) < 0 &&
            !physics::append_active_medium(*crossed, w.boundary, hit.instance)) {
            r.crossed_whole = false;
        }
        if (!cross_medium_boundaries(m, tracer, active, hit, w.boundary, d, kMediumStep)) return r;
        origin = hit.position + d * kMediumStep;
    }
}

}  // namespace detail

// Walks a ray from `origin` along unit `d`, starting in the regions `active`,
// to the first sampled leaf collision or opaque surface (kSightNothing when
// it leaves the scene, or ends on a full region list or too many crossings).
// With `crossed`, the leaf regions the ray crosses are listed there with its
// length inside each, as the backward run keeps its camera list.
template <class Tracer>
VORN_HD FourComponentInterception first_interception(const FourComponentScene& k, const MediaPathScene& m,
                                                     const Tracer& tracer, physics::Vec3 origin, physics::Vec3 d,
                                                     physics::ActiveMediumList active, physics::Pcg32& rng,
                                                     physics::ActiveMediumList* crossed = nullptr) {
    return detail::walk_through_leaves(k, m, tracer, origin, d, active, crossed,
                                       [&rng](const physics::ActiveMediumList&, const float*, float total, float) {
                                           return physics::media_free_path(total, rng.next_float());
                                       });
}

// The sun's transmittance from `from` (in the regions `active`) through the
// leaves: exp(-optical depth), 0 behind an opaque surface or when the ray
// leaves the scene inside leaves; corrected for the leaves it shares with the
// view ray when `camera` lists the regions that ray crossed (`view` its
// reversed direction). Transport error bits go to `failure`.
template <class Tracer>
VORN_HD float four_component_sun_transmittance(const FourComponentScene& k, const MediaPathScene& m,
                                               const Tracer& tracer, physics::Vec3 from,
                                               const physics::ActiveMediumList& active,
                                               const physics::ActiveMediumList* camera, physics::Vec3 view,
                                               uint32_t& failure) {
    OpticalDepthResult walk;
    const FourComponentInterception end = detail::walk_through_leaves(
        k, m, tracer, from, k.sun, active, nullptr,
        [&](const physics::ActiveMediumList& here, const float*, float total, float length) {
            if (!(length < kNoHitDistance)) {
                walk.blocked = true;  // leaves the scene inside leaves
                return 0.0f;
            }
            walk.tau += total * length;
            for (int i = 0; camera != nullptr && i < camera->count; ++i) {
                const physics::OpticalTurbidMedium* rec = medium_record(m, camera->medium[i]);
                if (rec == nullptr || is_homogeneous(*rec)) continue;  // no leaves to share
                if (physics::find_active_medium(here, camera->instance[i]) < 0) continue;
                walk.len[i] += length;
                walk.tau_entry[i] += region_extinction(m, camera->medium[i], k.sun) * length;
            }
            return length;
        });
    failure |= end.failure;
    walk.blocked = walk.blocked || end.sight != kSightNothing;
    return walk_transmittance(m, walk, camera, k.sun, view);
}

// classify_four_component_pixel in a scene with optical media (see the top
// of this file). Returns the transport error bits of a ray the walk could
// not follow (0 when every sample was classified). A stop leaves the pixel
// unfinished.
template <class Tracer, class Stop = NeverStop>
VORN_HD uint32_t classify_four_component_media_pixel(const FourComponentScene& k, const MediaPathScene& m,
                                                     const Tracer& tracer, int x, int y, uint8_t& label,
                                                     float fractions[4], const Stop& stop = Stop{}) {
    uint32_t failure = 0;
    const bool sun = physics::length_squared(k.sun) != 0.0f;
    detail::classify_samples(k, x, y, label, fractions, [&](physics::Vec3 origin, physics::Vec3 d,
                                                            physics::Pcg32& rng, bool) {
        physics::ActiveMediumList active;
        failure |= tracer.containing_media(origin, d, 0.0f, active);
        if (failure != 0) return -1;
        physics::ActiveMediumList camera = active;
        const FourComponentInterception seen = first_interception(k, m, tracer, origin, d, active, rng, &camera);
        failure |= seen.failure;
        if (failure != 0 || seen.sight == kSightNothing) return -1;
        const bool terrain =
            seen.sight == kSightSurface && k.terrain_instance >= 0 && seen.hit.instance == k.terrain_instance;
        // Without a sun everything is in the shade.
        bool shaded = !sun;
        if (sun) {
            const physics::Vec3 from = seen.sight == kSightLeaf
                                           ? seen.position + k.sun * kMediumStep
                                           : tracer.offset_origin(seen.hit.position, seen.hit.geometric_normal, k.sun);
            const float lit = four_component_sun_transmittance(k, m, tracer, from, seen.active,
                                                               seen.crossed_whole ? &camera : nullptr, -d, failure);
            shaded = !(rng.next_float() < lit);
        }
        return failure != 0 ? -1 : static_cast<int>(physics::four_component_class(terrain, shaded));
    }, stop);
    return failure;
}

}  // namespace vorn::transport
