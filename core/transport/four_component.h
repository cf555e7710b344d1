// Four-component classification of one pixel of an orthographic sensor:
// each jittered ray's first surface is terrain or vegetation, sunlit or
// shaded. A step over the tracer of backward_path.h, for host and device.
//
// In a scene with optical media a ray is walked through them as the
// backward run walks its camera rays: free paths through the leaf regions
// it is in, medium boundaries crossed, periodic walls wrapped. A sampled
// leaf collision is vegetation; otherwise the opaque surface behind the
// leaves is classified. The sun ray from either point is walked the same
// way, so it is intercepted (shaded) with the probability the leaves along
// it and the surfaces give. Homogeneous media (fog, water) are neither
// vegetation nor terrain and intercept nothing here.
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
// and fractions; `see(origin, direction, rng)` classifies one sample ray.
// Seeded from the pixel alone. A stop leaves the pixel unfinished.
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
        if (periodic) origin = physics::periodic_entry(origin, d, k.top_z, k.cell_x, k.cell_y);
        const int32_t c = see(origin, d, rng);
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
// of the four classes, in a scene without optical media. A stop leaves the
// pixel unfinished.
template <class Tracer, class Stop = NeverStop>
VORN_HD void classify_four_component_pixel(const FourComponentScene& k, const Tracer& tracer, int x, int y,
                                           uint8_t& label, float fractions[4], const Stop& stop = Stop{}) {
    detail::classify_samples(k, x, y, label, fractions, [&](physics::Vec3 origin, physics::Vec3 d, physics::Pcg32&) {
        const SurfaceHit hit = tracer.closest_hit(origin, d, kClosestHitTnear, kClosestHitTfar);
        if (!hit.hit) return -1;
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
    uint32_t failure = 0;              // transport error bits: the walk could not go on
};

// Walks a ray from `origin` along unit `d`, starting in the regions `active`,
// to the first sampled leaf collision or opaque surface (kSightNothing when
// it leaves the scene, or ends on a full region list or too many crossings).
template <class Tracer>
VORN_HD FourComponentInterception first_interception(const FourComponentScene& k, const MediaPathScene& m,
                                                     const Tracer& tracer, physics::Vec3 origin, physics::Vec3 d,
                                                     physics::ActiveMediumList active, physics::Pcg32& rng) {
    FourComponentInterception r;
    int crossings = 0, boundaries = 0;
    for (;;) {
        // The walk steps past the boundaries it crosses: an opaque surface
        // lying on one (a canopy standing on the ground) is met first.
        const SurfaceHit hit =
            surface_on_boundary(m, tracer, tracer.closest_hit(origin, d, kClosestHitTnear, kClosestHitTfar), d);
        const WalkStretch w = walk_stretch(k, m, hit, origin, d, crossings);
        // Leaves only: a homogeneous region's extinction takes no part.
        float sigma[physics::kMaxOverlappingMedia];
        float total = 0.0f;
        for (int j = 0; j < active.count; ++j) {
            const physics::OpticalTurbidMedium* rec = medium_record(m, active.medium[j]);
            sigma[j] = rec != nullptr && !is_homogeneous(*rec) ? region_extinction(m, active.medium[j], d) : 0.0f;
            total += sigma[j];
        }
        if (total > 0.0f) {
            const float t = physics::media_free_path(total, rng.next_float());
            if (t < w.length) {
                r.sight = kSightLeaf;
                r.position = origin + d * t;
                r.active = active;
                return r;
            }
        }
        if (w.wall_first) {
            r.failure = walk_through_wall(k, tracer, w.wall, d, origin, crossings, active);
            if (r.failure != 0) return r;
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
        if (!cross_medium_boundaries(m, tracer, active, hit, w.boundary, d, kMediumStep)) return r;
        origin = hit.position + d * kMediumStep;
    }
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
                                                            physics::Pcg32& rng) {
        physics::ActiveMediumList active;
        failure |= tracer.containing_media(origin, d, 0.0f, active);
        if (failure != 0) return -1;
        const FourComponentInterception seen = first_interception(k, m, tracer, origin, d, active, rng);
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
            const FourComponentInterception towards = first_interception(k, m, tracer, from, k.sun, seen.active, rng);
            failure |= towards.failure;
            shaded = towards.sight != kSightNothing;
        }
        return failure != 0 ? -1 : static_cast<int>(physics::four_component_class(terrain, shaded));
    }, stop);
    return failure;
}

}  // namespace vorn::transport
