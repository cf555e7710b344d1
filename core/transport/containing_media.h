// The regions of turbid leaf media that contain a point, found surface by
// surface along a ray: each medium boundary the ray leaves through, and
// every boundary crossed at the same place, lists its region. Written once
// for the tracers of every backend that steps through the surfaces (a
// backend that can list every crossing of a ray in one query uses that for
// homogeneous media).
//
// A LeafMediaTracer provides
//   SurfaceHit closest_hit(Vec3 origin, Vec3 direction, float t_near, float t_far) const;
//   int32_t medium_of(int32_t material) const;          // the medium a material bounds, -1 for none
//   int32_t medium_orientation(int32_t medium) const;   // 1 or -1, as crossing_leaves_region reads it
//   void crossings_near(Vec3 origin, Vec3 direction, float t_far, int32_t skip, BoundaryCrossings& out) const;
//       // the medium boundaries other than instance `skip` crossed in [0, t_far], each instance once at
//       // its nearest crossing, nearest first; as many as `out` holds
#pragma once

#include <stdint.h>

#include "core/physics/active_medium_list.h"
#include "core/physics/boundary_crossing.h"
#include "core/physics/hd.h"
#include "core/physics/vec3.h"
#include "core/transport/path_constants.h"
#include "core/transport/surface_hit.h"

namespace vorn::transport {

// Bits of the transport error word.
inline constexpr uint32_t kBoundaryQueryOverflow = 1;    // too many boundaries on one containing-media query
inline constexpr uint32_t kActiveRegionOverflow = 2;     // more than eight regions contain a point
inline constexpr uint32_t kBoundaryTraversalLimit = 4;   // too many crossings on a path or a walk
inline constexpr uint32_t kMixedMediaCollision = 8;      // a collision segment in homogeneous and leaf media

inline constexpr int kMaxMediumCrossings = 128;   // boundary crossings of one path

// One medium boundary crossed by a short segment.
struct BoundaryCrossing {
    int32_t instance;
    int32_t medium;
    float t;
    bool leaving;  // crossing_leaves_region for the medium's orientation
};
struct BoundaryCrossings {
    int count = 0;
    BoundaryCrossing entry[physics::kMaxOverlappingMedia];
};

// What a walk that runs out of room does: end with the regions found so far
// (the CPU module's quiet end), or report the overflow as its error bit.
enum class ContainingMediaOverflow { kEndQuietly, kReport };

// Fills `out` with the leaf-media regions containing `point`, looked for
// along `direction` through at most kMaxMediumCrossings surfaces, opaque
// ones included (the
// regions found by then hold). On an overflow of the region list or of the
// boundaries seen the walk ends; with kReport it returns
// kActiveRegionOverflow or kBoundaryQueryOverflow, else 0 with what it found.
template <class Tracer>
VORN_HD uint32_t leaf_containing_media(const Tracer& tracer, physics::Vec3 point, physics::Vec3 direction,
                                       ContainingMediaOverflow overflow, physics::ActiveMediumList& out) {
    const bool report = overflow == ContainingMediaOverflow::kReport;
    const uint32_t too_many_boundaries = report ? kBoundaryQueryOverflow : 0u;
    const uint32_t too_many_regions = report ? kActiveRegionOverflow : 0u;
    out = physics::ActiveMediumList{};
    // Each boundary instance counts once, at its nearest crossing.
    int32_t seen[kMaxMediumCrossings];
    int seen_count = 0;
    const auto listed = [&seen, &seen_count](int32_t instance) {
        for (int j = 0; j < seen_count; ++j) {
            if (seen[j] == instance) return true;
        }
        return false;
    };
    // Once `seen` is full no region is added any more, so ending there keeps
    // the list a longer walk would leave.
    physics::Vec3 current = point;
    for (int step = 0; step < kMaxMediumCrossings; ++step) {
        const SurfaceHit hit = tracer.closest_hit(current, direction, kClosestHitTnear, kClosestHitTfar);
        if (!hit.hit) return 0;
        const int32_t medium = tracer.medium_of(hit.material);
        if (medium >= 0 && !listed(hit.instance)) {
            if (seen_count == kMaxMediumCrossings) return too_many_boundaries;
            seen[seen_count++] = hit.instance;
            const int32_t side = hit.back_face ? 1 : -1;  // met from behind, the ray goes along the normal
            if (physics::crossing_leaves_region(side, tracer.medium_orientation(medium)) &&
                physics::find_active_medium(out, hit.instance) < 0 &&
                !physics::append_active_medium(out, medium, hit.instance)) {
                return too_many_regions;
            }
        }
        // Boundaries crossed at the same place as this hit would be skipped
        // by the step past it: faces shared by stacked hulls, or a hull's
        // face lying on an opaque surface (a canopy standing on the ground).
        BoundaryCrossings near;
        tracer.crossings_near(hit.position - direction * kClosestHitTnear, direction, 4e-4f,
                              medium >= 0 ? hit.instance : -1, near);
        for (int j = 0; j < near.count; ++j) {
            const BoundaryCrossing& c = near.entry[j];
            if (listed(c.instance)) continue;
            if (seen_count == kMaxMediumCrossings) return too_many_boundaries;
            seen[seen_count++] = c.instance;
            if (c.leaving && physics::find_active_medium(out, c.instance) < 0 &&
                !physics::append_active_medium(out, c.medium, c.instance)) {
                return too_many_regions;
            }
        }
        current = hit.position + direction * kMediumStep;
    }
    return 0;
}

}  // namespace vorn::transport
