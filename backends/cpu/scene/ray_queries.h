// Every ray the CPU backend traces: closest hit with a full world-space
// surface record, occlusion, the shadow test through repeated scene tiles,
// the robust origin offset, and the query for the media that contain a
// point. All are read-only on a built scene and safe on many threads.
#pragma once

#include <cstdint>

#include "backends/cpu/scene/scene_manager.h"
#include "backends/cpu/transport_failure.h"
#include "core/physics/active_medium_list.h"
#include "core/capabilities/scene/scene_geometry.h"
#include "core/capabilities/scene/trace_rows.h"
#include "core/physics/ray_offset.h"
#include "core/physics/vec3.h"
#include "core/transport/containing_media.h"
#include "core/transport/surface_hit.h"

namespace vorn::embree {

using scene::Float2;
using physics::Vec3;
using physics::offset_ray_origin;

using transport::SurfaceHit;

// Flag bits of the transport failures this query raises.
inline constexpr std::int32_t kBoundaryQueryCapacityExceeded = 1;
inline constexpr std::int32_t kActiveRegionCapacityExceeded = 2;

inline constexpr int kMaxBoundaryCrossings = 128;
inline constexpr int kMaxActiveMedia = physics::kMaxOverlappingMedia;

using physics::ActiveMediumList;

// Closest hit on the top-level scene. In medium-boundary mode the ray starts
// 1e-4 behind the origin and ignores a medium boundary within 2e-4 of it.
// Without `texture_frame` the texture coordinates and their gradients are
// left out (has_texcoord 0).
SurfaceHit intersect_closest(const EmbreeSceneManager& scene, Vec3 origin, Vec3 direction, float t_near,
                             float t_far, bool medium_boundary_mode, bool texture_frame = true);

// Something between t = 1e-4 and t_far.
bool occluded(const EmbreeSceneManager& scene, Vec3 origin, Vec3 direction, float t_far);

// As occluded, continuing through the repeated tiles set by set_repetitive
// until the ray is above the scene and rising.
bool shadow_ray_occluded(const EmbreeSceneManager& scene, Vec3 origin, Vec3 direction, float t_far);

// The most rays one packet query takes.
inline constexpr int kMaxPacketRays = 16;

// Closest hits of `count` rays (at most kMaxPacketRays) as one Embree packet
// of 4, 8 or 16 lanes: *hits[i] gets what intersect_closest(scene,
// origins[i], directions[i], t_near[i], t_far[i], false) reports, bit for bit.
void intersect_closest_packet(const EmbreeSceneManager& scene, int count, const Vec3* origins, const Vec3* directions,
                              const float* t_near, const float* t_far, SurfaceHit* const* hits);

// The first query of shadow_ray_occluded for `count` parallel rays (at most
// kMaxPacketRays) as one packet: occluded[i] is set when something lies
// between 1e-4 and t_far along `direction` from origins[i].
void occluded_packet(const EmbreeSceneManager& scene, int count, const Vec3* origins, Vec3 direction, float t_far,
                     bool* occluded);

// The rest of shadow_ray_occluded once its first query found nothing: the
// repeated tiles past the cell.
bool shadow_ray_occluded_beyond_cell(const EmbreeSceneManager& scene, Vec3 origin, Vec3 direction, float t_far);

// The media whose boundaries enclose `point`, seen along `direction`. May
// throw backend::TransportFailure 1 (too many boundaries on the ray) or 2
// (more than 8 media) when the scene holds a homogeneous medium.
ActiveMediumList query_containing_media(const EmbreeSceneManager& scene, Vec3 point, Vec3 direction,
                                        float t_near);

// The medium boundaries other than instance `skip` that the segment from
// `origin` to origin + t_far direction crosses, each instance once at its
// nearest crossing, nearest first. It sees every one of several coincident
// faces (stacked hulls sharing a face), of which a closest-hit query reports
// only one. False when more than `out` holds cross the segment.
using transport::BoundaryCrossing;
using transport::BoundaryCrossings;
bool boundary_crossings_on_segment(const EmbreeSceneManager& scene, Vec3 origin, Vec3 direction, float t_far,
                                   std::int32_t skip, BoundaryCrossings& out);

// The opaque surface (not a medium boundary) nearest to `origin` that the
// segment from `origin` to origin + t_far direction crosses, as a closest hit
// from `origin` reports it; a miss when none does. Every one of several
// coincident faces is seen, whatever a closest-hit query would pick.
SurfaceHit opaque_hit_on_segment(const EmbreeSceneManager& scene, Vec3 origin, Vec3 direction, float t_far);

// Instances of the last build whose material bounds a medium.
std::int32_t medium_boundary_instances(const EmbreeSceneManager& scene);

// List position of the medium that owns a collision, or -1.
int choose_interacting_medium(const ActiveMediumList& list, const EmbreeSceneManager& scene, Vec3 direction,
                              float u);

// The two filters passed per query: one ignores the medium boundary a ray
// starts on, the other records every boundary crossing along the ray.
void medium_boundary_self_hit_filter(const RTCFilterFunctionNArguments* args);
void collect_boundary_crossings_filter(const RTCFilterFunctionNArguments* args);

// The CPU's tracer of the shared transport steps.
struct EmbreeTracer {
    const EmbreeSceneManager* scene;

    SurfaceHit closest_hit(Vec3 origin, Vec3 direction, float t_near, float t_far) const {
        return intersect_closest(*scene, origin, direction, t_near, t_far, false);
    }
    bool sun_occluded(Vec3 origin, Vec3 direction, float t_far) const {
        return shadow_ray_occluded(*scene, origin, direction, t_far);
    }
    Vec3 offset_origin(Vec3 position, Vec3 normal, Vec3 direction) const {
        return offset_ray_origin(position, normal, direction);
    }
};

// The CPU's tracer of the shared media steps.
struct EmbreeMediaTracer : EmbreeTracer {
    SurfaceHit closest_hit_past_boundary(Vec3 origin, Vec3 direction, float t_near, float t_far) const {
        return intersect_closest(*scene, origin, direction, t_near, t_far, true);
    }
    std::uint32_t containing_media(Vec3 point, Vec3 direction, float t_near, ActiveMediumList& out) const {
        std::int32_t flags = 0;
        ActiveMediumList found;
        try {
            found = query_containing_media(*scene, point, direction, t_near);
        } catch (const backend::TransportFailure& failure) {
            flags = failure.flags;
        }
        out = found;
        return static_cast<std::uint32_t>(flags);
    }
    SurfaceHit opaque_hit_on_segment(Vec3 origin, Vec3 direction, float t_far) const {
        return embree::opaque_hit_on_segment(*scene, origin, direction, t_far);
    }
    // The queries of the shared leaf-media walk.
    std::int32_t medium_of(std::int32_t material) const { return scene->medium_for_material(material); }
    std::int32_t medium_orientation(std::int32_t medium) const {
        return scene->media().media[static_cast<std::size_t>(medium)].orientation;
    }
    void crossings_near(Vec3 origin, Vec3 direction, float t_far, std::int32_t skip, BoundaryCrossings& out) const {
        boundary_crossings_on_segment(*scene, origin, direction, t_far, skip, out);
    }
    bool boundaries_on_segment(Vec3 origin, Vec3 direction, float t_far, std::int32_t skip,
                               ActiveMediumList& out) const {
        BoundaryCrossings found;
        const bool fits = boundary_crossings_on_segment(*scene, origin, direction, t_far, skip, found);
        out = ActiveMediumList{};
        for (int j = 0; j < found.count; ++j) {
            physics::append_active_medium(out, found.entry[j].medium, found.entry[j].instance);
        }
        return fits;
    }
};

// Closest hits of `rays` into row i of `columns` for ray i, shared out in
// blocks over `threads` workers of the pool; the caller holds the scene's
// read lock. Each row depends on its own ray only, so the columns do not
// depend on the thread count. Throws "Embree: build the scene before tracing
// rays" on an unbuilt scene.
void trace_closest(const EmbreeSceneManager& scene, const scene::RayRows& rays, const scene::TraceColumnRows& columns,
                   int threads);

}  // namespace vorn::embree
