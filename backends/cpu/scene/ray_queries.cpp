/*
 * Answers ray questions against one Embree scene: closest surface, occlusion, containing media and
 * medium boundary crossings. Closest-hit routes, whether single ray, packet or short segment, end
 * in complete_closest_hit, which turns Embree's ids and barycentrics into a SurfaceHit through the
 * scene's instance and mesh tables. Medium queries tell boundary instances from opaque ones
 * through boundary_medium and fold wrapped copies into one region through reported_instance.
 * Short-segment queries use Embree just to gather candidate triangles and intersect them here in
 * double precision. trace_closest spreads large batches over threads, whose blocks write separate
 * rows.
 */
#include "backends/cpu/scene/ray_queries.h"

#include <algorithm>
#include <cmath>

#include "backends/cpu/transport_failure.h"
#include "core/physics/boundary_crossing.h"
#include "core/physics/hit_completion.h"
#include "core/physics/periodic_cell.h"
#include "core/physics/transform.h"
#include "core/physics/turbid_medium.h"
#include "core/runtime/worker_pool.h"
#include "core/transport/containing_media.h"
#include "core/transport/periodic_shadow.h"

namespace vorn::embree {

namespace {

// A single ray as Embree wants it: every mask bit set, no flags.
RTCRay make_ray(Vec3 origin, Vec3 direction, float t_near, float t_far) {
    // Value-initialised, so the fields not named below (time and id) are zero.
    RTCRay ray{};
    ray.org_x = origin.x;
    ray.org_y = origin.y;
    ray.org_z = origin.z;
    ray.dir_x = direction.x;
    ray.dir_y = direction.y;
    ray.dir_z = direction.z;
    ray.tnear = t_near;
    ray.tfar = t_far;
    ray.mask = 0xffffffffu;
    ray.flags = 0;
    return ray;
}

// Arguments of a query that runs `filter` on every candidate hit, with `context`.
RTCIntersectArguments filtered_intersect_arguments(RTCRayQueryContext* context, RTCFilterFunctionN filter) {
    RTCIntersectArguments args;
    rtcInitIntersectArguments(&args);
    // Without this flag Embree calls the argument filter just for geometries that opted in, and
    // the others would be accepted unfiltered. The default flags are kept by or-ing.
    args.flags = static_cast<RTCRayQueryFlags>(args.flags | RTC_RAY_QUERY_FLAG_INVOKE_ARGUMENT_FILTER);
    args.feature_mask = RTC_FEATURE_FLAG_ALL;
    // Stored as a pointer, so the context has to outlive the query made with these arguments.
    args.context = context;
    args.filter = filter;
    return args;
}

// A closest-hit query with its hit record marked empty, instance id included.
RTCRayHit make_ray_hit(Vec3 origin, Vec3 direction, float t_near, float t_far) {
    RTCRayHit rayhit{};
    rayhit.ray = make_ray(origin, direction, t_near, t_far);
    // Embree leaves these ids alone on a miss; complete_closest_hit recognises a miss by the
    // invalid geomID.
    rayhit.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    rayhit.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
    return rayhit;
}

using physics::dot;

// Embree's object-space Ng points along the winding normal (B - A) x (C - A)
// that the world primitive table, back faces and medium orientation use.
Vec3 winding_normal(float ng_x, float ng_y, float ng_z) { return {ng_x, ng_y, ng_z}; }

// World winding normal of an object-space one on instance k (unnormalised).
Vec3 world_winding(const EmbreeSceneManager& scene, std::uint32_t k, Vec3 object_normal) {
    // The cofactor matrix takes the cross product of two object edges to the cross product of the
    // transformed edges, mirroring included. Under a flip of x, diag(-1, 1, 1), the cofactor is
    // diag(1, -1, -1): the normal (0, 0, 1) of edges x and y becomes (0, 0, -1), which is also
    // (-1, 0, 0) x (0, 1, 0). An instance outside the table keeps its object normal.
    const auto& frames = scene.instance_frames();
    if (k < frames.size()) return physics::multiply3x3(frames[k].cofactor, object_normal);
    return object_normal;
}

// Also the starting record of a hit, so ids that complete_closest_hit cannot resolve stay at -1.
SurfaceHit miss(float t_far) {
    SurfaceHit h{};
    h.t = t_far;
    h.normal = {0.0f, 0.0f, 1.0f};
    h.geometric_normal = {0.0f, 0.0f, 1.0f};
    h.material = -1;
    h.primitive = -1;
    h.global_primitive = -1;
    h.instance = -1;
    return h;
}

// Per-query state for medium_boundary_self_hit_filter, which receives a pointer to base and casts
// it back to the whole struct.
struct SelfHitContext {
    RTCRayQueryContext base;  // first: Embree hands the filter this address
    const EmbreeSceneManager* scene;
};

// Nearest crossing found so far for one region. instance is the reported instance, not Embree's
// raw id, and agrees is 1 when that crossing leaves the region, which puts the query point inside
// it.
struct Crossing {
    std::uint32_t instance;
    std::int32_t medium;
    float t;
    std::uint8_t agrees;
};

// State that collect_boundary_crossings_filter builds up over one query. Entries from n on are
// uninitialised, ok drops to 0 once a new region finds the array full, and direction repeats the
// ray's direction for orienting crossings. base has to stay first for the cast in the filter.
struct BoundaryCrossingList {
    RTCRayQueryContext base;
    const EmbreeSceneManager* scene;
    std::uint32_t n;
    std::uint8_t ok;
    Crossing crossings[kMaxBoundaryCrossings];
    Vec3 direction;
};

// Medium bounded by a raw Embree instance. A negative result means the instance bounds no medium,
// and it also covers ids outside the table, such as Embree's invalid id; callers test for >= 0.
std::int32_t boundary_medium(const EmbreeSceneManager& scene, std::uint32_t instance) {
    const auto& table = scene.instance_table();
    if (instance >= table.size()) return -1;
    return scene.medium_for_material(table[instance].material);
}

}  // namespace

// Ignores the medium boundary a ray starts on (within 2e-4 of its backed-off origin).
void medium_boundary_self_hit_filter(const RTCFilterFunctionNArguments* args) {
    const auto* context = reinterpret_cast<const SelfHitContext*>(args->context);
    for (unsigned i = 0; i < args->N; ++i) {
        if (args->valid[i] == 0) continue;
        // Inside a filter the ray's tfar holds the distance of the candidate hit, not the end of
        // the ray.
        const float t = RTCRayN_tfar(args->ray, args->N, i);
        const std::uint32_t instance = RTCHitN_instID(args->hit, args->N, i, 0);
        // Clearing the valid entry rejects the hit and lets traversal go on behind it. With the
        // 1e-4 back-off, a boundary exactly at the caller's origin shows up at t = 1e-4 and is
        // dropped, while an opaque surface at the same distance is kept.
        if (t < 2e-4f && boundary_medium(*context->scene, instance) >= 0) args->valid[i] = 0;
    }
}

// Records the nearest crossing of every boundary instance on the ray and
// rejects every candidate, so that traversal runs to the end of the ray.
void collect_boundary_crossings_filter(const RTCFilterFunctionNArguments* args) {
    auto* list = reinterpret_cast<BoundaryCrossingList*>(args->context);
    const EmbreeSceneManager& scene = *list->scene;
    for (unsigned i = 0; i < args->N; ++i) {
        if (args->valid[i] == 0) continue;
        // Rejected before the medium test, so opaque surfaces do not shorten the ray either; an
        // accepted hit would hide boundaries behind it.
        args->valid[i] = 0;
        const std::uint32_t instance = RTCHitN_instID(args->hit, args->N, i, 0);
        const std::int32_t medium = boundary_medium(scene, instance);
        if (medium < 0) continue;
        const Vec3 n = world_winding(
            scene, instance,
            winding_normal(RTCHitN_Ng_x(args->hit, args->N, i), RTCHitN_Ng_y(args->hit, args->N, i),
                           RTCHitN_Ng_z(args->hit, args->N, i)));
        // +1 when the ray runs along the winding normal, -1 against it; an exactly grazing ray
        // counts as -1. Which sign means leaving depends on how the medium's mesh is wound, hence
        // the orientation below.
        const int s = dot(n, list->direction) > 0.0f ? 1 : -1;
        const std::int32_t orientation = scene.media().media[static_cast<std::size_t>(medium)].orientation;
        const std::uint8_t agrees = physics::crossing_leaves_region(s, orientation) ? 1 : 0;
        const float t = RTCRayN_tfar(args->ray, args->N, i);
        // A wrapped copy's boundary is its original's: one region of the
        // periodic canopy, whichever tile it lies in.
        const auto region = static_cast<std::uint32_t>(scene.reported_instance(instance));
        // Candidates arrive in traversal order rather than by distance, and one boundary can be
        // hit several times, so each region is looked up and keeps its smallest t.
        std::uint32_t j = 0;
        while (j < list->n && list->crossings[j].instance != region) ++j;
        if (j == list->n) {
            if (list->n == static_cast<std::uint32_t>(kMaxBoundaryCrossings)) {
                // Recorded rather than thrown, because this runs inside Embree's traversal;
                // query_containing_media throws once the query has returned.
                list->ok = 0;
                continue;
            }
            list->crossings[list->n++] = {region, medium, t, agrees};
        } else if (t < list->crossings[j].t) {
            // t and agrees change together. If a region is first seen being left at t = 5 and then
            // being entered at t = 2, the record ends as t = 2, agrees = 0: the point lies
            // outside.
            list->crossings[j].t = t;
            list->crossings[j].agrees = agrees;
        }
    }
}

namespace {

// Embree's answer to a closest-hit query as complete_closest_hit reads it,
// from a single query or (below) from one lane of a packet, read in place.
struct SingleAnswer {
    // Refers to the caller's record without copying it, so it must not outlive that query. Embree
    // overwrites tfar with the hit distance, and its Ng is in object space and not normalised.
    const RTCRayHit& r;
    float t_hit() const { return r.ray.tfar; }
    float ng_x() const { return r.hit.Ng_x; }
    float ng_y() const { return r.hit.Ng_y; }
    float ng_z() const { return r.hit.Ng_z; }
    float u() const { return r.hit.u; }
    float v() const { return r.hit.v; }
    std::uint32_t primitive() const { return r.hit.primID; }
    std::uint32_t geometry() const { return r.hit.geomID; }
    std::uint32_t instance() const { return r.hit.instID[0]; }
};

// The surface record of Embree's answer to a closest-hit query from `start`
// (`back_off` behind the caller's origin) along `direction`.
template <class Answer>
SurfaceHit complete_closest_hit(const EmbreeSceneManager& scene, const Answer& found, Vec3 start, Vec3 direction,
                                float back_off, float t_far, bool texture_frame) {
    if (found.geometry() == RTC_INVALID_GEOMETRY_ID) return miss(t_far);

    SurfaceHit h = miss(t_far);
    const float t_hit = found.t_hit();
    // Distance along the ray is measured from start here but from the caller's origin in h.t. With
    // a back-off of 1e-4, t_hit = 0.5001 gives h.t = 0.5, and t_hit = 0.00005 would give a
    // negative value that is clamped to 0.
    h.position = start + t_hit * direction;
    h.t = std::fmax(t_hit - back_off, 0.0f);
    h.hit = 1;
    const std::uint32_t p = found.primitive();
    h.primitive = static_cast<std::int32_t>(p);
    const std::uint32_t k = found.instance();
    const auto& table = scene.instance_table();
    const auto& frames = scene.instance_frames();
    // Both tables are indexed by k below. When either is too short, material, instance and
    // global_primitive stay at -1, and the mesh lookup falls back to mesh 0 without an instance
    // transform.
    const bool valid_instance = k < table.size() && k < frames.size();
    std::size_t mesh_index = 0;
    if (valid_instance) {
        const InstanceTableEntry& entry = table[k];
        h.material = entry.material;
        h.instance = scene.reported_instance(k);
        // Primitive numbers restart in every mesh; the instance's first global number makes them
        // unique over the scene. Triangle 7 of an instance starting at 100 becomes 107.
        h.global_primitive = entry.first_global_primitive + static_cast<std::int32_t>(p);
        mesh_index = static_cast<std::size_t>(entry.mesh);
    }

    h.geometric_normal = physics::unit_or_up(
        world_winding(scene, k, winding_normal(found.ng_x(), found.ng_y(), found.ng_z())));
    // Flat shading is the default; it is replaced below just for meshes that carry vertex normals.
    h.normal = h.geometric_normal;

    const auto& meshes = scene.geometry().meshes;
    const scene::SceneMesh* mesh = mesh_index < meshes.size() ? &meshes[mesh_index] : nullptr;
    const bool valid_triangle = mesh != nullptr && p < mesh->triangles.size();
    // u and v weight the triangle's second and third vertices; the first gets 1 - u - v.
    const float u = found.u(), v = found.v();
    if (valid_triangle && !mesh->normals.empty()) {
        const scene::TriangleIndices& tri = mesh->triangles[p];
        const Vec3 n = physics::interpolate_vertex_normal(mesh->normals[static_cast<std::size_t>(tri.v0)],
                                                          mesh->normals[static_cast<std::size_t>(tri.v1)],
                                                          mesh->normals[static_cast<std::size_t>(tri.v2)], u, v);
        // Vertex normals are in object space and need the instance's cofactor as well; det_sign is
        // passed along so that world_normal can account for mirroring.
        h.normal = valid_instance ? physics::world_normal(frames[k].cofactor, frames[k].det_sign, n)
                                  : physics::unit_or_up(n);
    }
    if (texture_frame && valid_triangle && !mesh->texcoords.empty()) {
        const scene::TriangleIndices& tri = mesh->triangles[p];
        const Float2 t0 = mesh->texcoords[static_cast<std::size_t>(tri.v0)];
        const Float2 t1 = mesh->texcoords[static_cast<std::size_t>(tri.v1)];
        const Float2 t2 = mesh->texcoords[static_cast<std::size_t>(tri.v2)];
        // With u = 0.25 and v = 0.5, w is 0.25; texture coordinates (0, 0), (1, 0) and (0, 1) then
        // interpolate to (0.25, 0.5).
        const float w = 1.0f - u - v;
        h.texcoord = {w * t0.u + u * t1.u + v * t2.u, w * t0.v + u * t1.v + v * t2.v};
        h.has_texcoord = 1;
        // Three rows of four, with the translation in the last column, the layout transform_point
        // is given for real instances.
        static const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
        const float* m = valid_instance ? frames[k].xform : identity;
        const float st0[2] = {t0.u, t0.v}, st1[2] = {t1.u, t1.v}, st2[2] = {t2.u, t2.v};
        // The gradients are taken over world-space vertices, so an instance's scale and rotation
        // are part of them.
        physics::texcoord_gradients(physics::transform_point(m, mesh->vertices[static_cast<std::size_t>(tri.v0)]),
                                    physics::transform_point(m, mesh->vertices[static_cast<std::size_t>(tri.v1)]),
                                    physics::transform_point(m, mesh->vertices[static_cast<std::size_t>(tri.v2)]),
                                    st0, st1, st2, h.grad_u, h.grad_v);
    }
    // Comes last because it needs both normals in their final form.
    h.back_face = physics::face_normals_to_ray(direction, h.geometric_normal, h.normal) ? 1 : 0;
    return h;
}

}  // namespace

// Closest surface along the ray, or a record with t = t_far when there is none. In
// medium_boundary_mode the ray starts 1e-4 behind the origin, so that an opaque surface touching
// the origin is still found, while the filter discards the medium boundary the ray stands on.
// t_near and t_far are then counted from the moved start. texture_frame asks for texture
// coordinates and their gradients.
SurfaceHit intersect_closest(const EmbreeSceneManager& scene, Vec3 origin, Vec3 direction, float t_near,
                             float t_far, bool medium_boundary_mode, bool texture_frame) {
    const float back_off = medium_boundary_mode ? 1e-4f : 0.0f;
    const Vec3 start = origin - back_off * direction;
    RTCRayHit rayhit = make_ray_hit(start, direction, t_near, t_far);

    if (medium_boundary_mode) {
        SelfHitContext context{};
        // Initialises the Embree part alone; scene has to be set by hand before the query, since
        // the filter dereferences it.
        rtcInitRayQueryContext(&context.base);
        context.scene = &scene;
        RTCIntersectArguments args = filtered_intersect_arguments(&context.base, medium_boundary_self_hit_filter);
        rtcIntersect1(scene.top_level_scene(), &rayhit, &args);
    } else {
        // Null arguments select Embree's defaults, so ordinary rays do not pay for a filter
        // callback.
        rtcIntersect1(scene.top_level_scene(), &rayhit, nullptr);
    }
    return complete_closest_hit(scene, SingleAnswer{rayhit}, start, direction, back_off, t_far, texture_frame);
}

namespace {

// Embree reports occlusion by setting tfar to minus infinity and otherwise leaves it unchanged.
// The sign test therefore needs a t_far that is not negative.
bool occluded_from(const EmbreeSceneManager& scene, Vec3 origin, Vec3 direction, float t_near, float t_far) {
    RTCRay ray = make_ray(origin, direction, t_near, t_far);
    rtcOccluded1(scene.top_level_scene(), &ray, nullptr);
    return ray.tfar < 0.0f;
}

}  // namespace

bool occluded(const EmbreeSceneManager& scene, Vec3 origin, Vec3 direction, float t_far) {
    // Starting at 1e-4 keeps the surface the ray leaves from counting as its own blocker.
    return occluded_from(scene, origin, direction, 1e-4f, t_far);
}

// Leaves the handling of the periodic scene to the transport routine and lends it this backend's
// occlusion test. The callback takes its own t_near and t_end, because that routine decides which
// stretches of ray to test; this is why occluded_from has no fixed start distance.
bool shadow_ray_occluded(const EmbreeSceneManager& scene, Vec3 origin, Vec3 direction, float t_far) {
    const auto occluded_from_scene = [&scene](Vec3 o, Vec3 d, float t_near, float t_end) {
        return occluded_from(scene, o, d, t_near, t_end);
    };
    return transport::periodic_shadow_occluded(occluded_from_scene, origin, direction, t_far, scene.num_repetitions(),
                                               scene.scene_x_size(), scene.scene_y_size(), scene.max_height());
}

// Same wiring as shadow_ray_occluded, with periodic_shadow_beyond_cell deciding which stretches to
// test.
bool shadow_ray_occluded_beyond_cell(const EmbreeSceneManager& scene, Vec3 origin, Vec3 direction, float t_far) {
    const auto occluded_from_scene = [&scene](Vec3 o, Vec3 d, float t_near, float t_end) {
        return occluded_from(scene, o, d, t_near, t_end);
    };
    return transport::periodic_shadow_beyond_cell(occluded_from_scene, origin, direction, t_far,
                                                  scene.num_repetitions(), scene.scene_x_size(), scene.scene_y_size(),
                                                  scene.max_height());
}

namespace {

// Embree's packet queries by lane count.
void intersect_lanes(const int* valid, RTCScene s, RTCRayHit4* p) { rtcIntersect4(valid, s, p, nullptr); }
void intersect_lanes(const int* valid, RTCScene s, RTCRayHit8* p) { rtcIntersect8(valid, s, p, nullptr); }
void intersect_lanes(const int* valid, RTCScene s, RTCRayHit16* p) { rtcIntersect16(valid, s, p, nullptr); }
// Occlusion packets are bare rays without a hit record: the answer comes back in each active
// lane's tfar.
void occluded_lanes(const int* valid, RTCScene s, RTCRay4* p) { rtcOccluded4(valid, s, p, nullptr); }
void occluded_lanes(const int* valid, RTCScene s, RTCRay8* p) { rtcOccluded8(valid, s, p, nullptr); }
void occluded_lanes(const int* valid, RTCScene s, RTCRay16* p) { rtcOccluded16(valid, s, p, nullptr); }

// Lane i of a packet ray, as make_ray sets a single one.
template <class RayN>
void set_lane(RayN& ray, int i, Vec3 origin, Vec3 direction, float t_near, float t_far) {
    ray.org_x[i] = origin.x;
    ray.org_y[i] = origin.y;
    ray.org_z[i] = origin.z;
    ray.dir_x[i] = direction.x;
    ray.dir_y[i] = direction.y;
    ray.dir_z[i] = direction.z;
    ray.tnear[i] = t_near;
    ray.tfar[i] = t_far;
    // make_ray gets time and id from a zeroed struct, but packets are declared uninitialised, so a
    // field left out here would reach Embree as garbage.
    ray.time[i] = 0.0f;
    ray.mask[i] = 0xffffffffu;
    ray.id[i] = 0;
    ray.flags[i] = 0;
}

// Lane i of a packet's answer, read in place.
template <class RayHitN>
struct LaneAnswer {
    // Refers to the packet, which has to stay alive and unchanged while its lanes are being
    // completed. In instID the instance level comes before the lane.
    const RayHitN& p;
    int i;
    float t_hit() const { return p.ray.tfar[i]; }
    float ng_x() const { return p.hit.Ng_x[i]; }
    float ng_y() const { return p.hit.Ng_y[i]; }
    float ng_z() const { return p.hit.Ng_z[i]; }
    float u() const { return p.hit.u[i]; }
    float v() const { return p.hit.v[i]; }
    std::uint32_t primitive() const { return p.hit.primID[i]; }
    std::uint32_t geometry() const { return p.hit.geomID[i]; }
    std::uint32_t instance() const { return p.hit.instID[0][i]; }
};

// Traces count rays, 1 to N, in one packet; N must be the lane count of RayHitN. Even an idle lane
// reads ray 0, so count must not be 0. Results go through pointers, which lets the caller's
// records lie anywhere, and the texture frame is filled in for each hit.
template <int N, class RayHitN>
void intersect_packet(const EmbreeSceneManager& scene, int count, const Vec3* origins, const Vec3* directions,
                      const float* t_near, const float* t_far, SurfaceHit* const* hits) {
    // Every ray field of every lane is set below; Embree fills the hit
    // record of the lanes that hit and leaves the preset invalid ids of a
    // miss, so the packet is not cleared first.
    alignas(64) RayHitN packet;
    // 64 bytes is the width of 16 four-byte lanes, the widest packet used, and so also suits the
    // narrower ones.
    alignas(64) int valid[N];
    for (int i = 0; i < N; ++i) {
        // Embree traces lanes marked -1 and skips those marked 0. Five rays in an 8-lane packet
        // give five times -1 and three times 0, with lanes 5 to 7 holding copies of ray 0.
        valid[i] = i < count ? -1 : 0;
        // Idle lanes get a harmless ray: Embree reads every lane.
        const int j = i < count ? i : 0;
        set_lane(packet.ray, i, origins[j], directions[j], t_near[j], t_far[j]);
        packet.hit.geomID[i] = RTC_INVALID_GEOMETRY_ID;
        packet.hit.instID[0][i] = RTC_INVALID_GEOMETRY_ID;
    }
    intersect_lanes(valid, scene.top_level_scene(), &packet);
    for (int i = 0; i < count; ++i) {
        *hits[i] = complete_closest_hit(scene, LaneAnswer<RayHitN>{packet, i}, origins[i], directions[i], 0.0f,
                                        t_far[i], true);
    }
}

// Occlusion counterpart of intersect_packet for rays that share direction and length. It starts at
// 1e-4 like occluded, so a lane gives the same kind of answer as a single ray, and it too needs a
// count from 1 to N.
template <int N, class RayN>
void occluded_packet_of(const EmbreeSceneManager& scene, int count, const Vec3* origins, Vec3 direction, float t_far,
                        bool* occluded) {
    alignas(64) RayN packet;  // every field of every lane set below
    alignas(64) int valid[N];
    for (int i = 0; i < N; ++i) {
        valid[i] = i < count ? -1 : 0;
        set_lane(packet, i, origins[i < count ? i : 0], direction, 1e-4f, t_far);
    }
    occluded_lanes(valid, scene.top_level_scene(), &packet);
    for (int i = 0; i < count; ++i) occluded[i] = packet.tfar[i] < 0.0f;
}

}  // namespace

// Picks the narrowest packet that holds the batch: 6 rays go into 8 lanes with two idle. Rays past
// kMaxPacketRays are not traced and their records stay untouched, so larger batches have to be
// split by the caller. A count of zero or less writes nothing.
void intersect_closest_packet(const EmbreeSceneManager& scene, int count, const Vec3* origins, const Vec3* directions,
                              const float* t_near, const float* t_far, SurfaceHit* const* hits) {
    if (count <= 0) return;
    if (count <= 4) return intersect_packet<4, RTCRayHit4>(scene, count, origins, directions, t_near, t_far, hits);
    if (count <= 8) return intersect_packet<8, RTCRayHit8>(scene, count, origins, directions, t_near, t_far, hits);
    intersect_packet<16, RTCRayHit16>(scene, std::min(count, kMaxPacketRays), origins, directions, t_near, t_far,
                                      hits);
}

// Chooses widths and limits the count as intersect_closest_packet does; entries of occluded beyond
// the traced rays keep their old values.
void occluded_packet(const EmbreeSceneManager& scene, int count, const Vec3* origins, Vec3 direction, float t_far,
                     bool* occluded) {
    if (count <= 0) return;
    if (count <= 4) return occluded_packet_of<4, RTCRay4>(scene, count, origins, direction, t_far, occluded);
    if (count <= 8) return occluded_packet_of<8, RTCRay8>(scene, count, origins, direction, t_far, occluded);
    occluded_packet_of<16, RTCRay16>(scene, std::min(count, kMaxPacketRays), origins, direction, t_far, occluded);
}

// Finds the media around a point. When the scene has a homogeneous medium, a ray is sent from the
// point and the nearest crossing of each region is judged: if it leaves the region, the point is
// inside. Otherwise the shared transport routine fills the list through EmbreeMediaTracer.
ActiveMediumList query_containing_media(const EmbreeSceneManager& scene, Vec3 point, Vec3 direction,
                                        float t_near) {
    ActiveMediumList list;
    bool any_homogeneous = false;
    for (const scene::OpticalTurbidMedium& m : scene.media().media) {
        any_homogeneous = any_homogeneous || m.medium_kind == scene::kMediumHomogeneous;
    }
    if (any_homogeneous) {
        // Not value-initialised, so the fields next to base are set one by one; the crossings
        // array needs no clearing because n bounds every read.
        BoundaryCrossingList crossings;
        rtcInitRayQueryContext(&crossings.base);
        crossings.scene = &scene;
        crossings.n = 0;
        crossings.ok = 1;
        crossings.direction = direction;
        // Effectively unbounded, since the far side of a region may be anywhere. rayhit itself
        // holds no answer afterwards: the filter rejects all candidates and the results are in
        // crossings.
        RTCRayHit rayhit = make_ray_hit(point, direction, t_near, 1e30f);
        RTCIntersectArguments args = filtered_intersect_arguments(&crossings.base, collect_boundary_crossings_filter);
        rtcIntersect1(scene.top_level_scene(), &rayhit, &args);
        // A region missing from the list could not be told from one that does not contain the
        // point, so overflow fails the query instead of returning a partial answer.
        if (crossings.ok == 0) throw backend::TransportFailure{kBoundaryQueryCapacityExceeded};
        for (std::uint32_t j = 0; j < crossings.n; ++j) {
            const Crossing& c = crossings.crossings[j];
            // The nearest crossing enters the region, so the point is outside it.
            if (c.agrees == 0) continue;
            const auto instance = static_cast<std::int32_t>(c.instance);
            if (physics::find_active_medium(list, instance) >= 0) continue;
            if (!physics::append_active_medium(list, c.medium, instance)) {
                throw backend::TransportFailure{kActiveRegionCapacityExceeded};
            }
        }
        return list;
    }

    const EmbreeMediaTracer tracer{{&scene}};
    transport::leaf_containing_media(tracer, point, direction, transport::ContainingMediaOverflow::kEndQuietly, list);
    return list;
}

namespace {

// State shared with collect_segment_boundary through Embree's user pointer. Crossings of region
// skip are left out, and fits turns false when out is full and another region turns up.
struct SegmentBoundaryQuery {
    const EmbreeSceneManager* scene;
    Vec3 origin;
    Vec3 direction;
    float t_far;
    std::int32_t skip;
    BoundaryCrossings* out;
    bool fits;
};

// Where the segment crosses triangle (a, b, c), in [0, t_far]; negative when
// it does not. Barycentric bounds are widened by a hair so that a crossing on
// an edge shared by two triangles of one face is never lost between them.
// `uv` gets the crossing's barycentric coordinates of b and c.
template <class Query>
double segment_triangle_t(const Query& q, Vec3 a, Vec3 b, Vec3 c, double* uv = nullptr) {
    // Solves for t, u and v with cross products (Moller-Trumbore), converting to double before
    // subtracting so that small triangles far from the world origin lose less precision. For a =
    // (0, 0, 1), b = (1, 0, 1), c = (0, 1, 1) and a ray from (0.25, 0.25, 0) along z, det is -1
    // and u = 0.25, v = 0.25, t = 1.
    const double e1[3] = {double(b.x) - a.x, double(b.y) - a.y, double(b.z) - a.z};
    const double e2[3] = {double(c.x) - a.x, double(c.y) - a.y, double(c.z) - a.z};
    const double d[3] = {q.direction.x, q.direction.y, q.direction.z};
    const double p[3] = {d[1] * e2[2] - d[2] * e2[1], d[2] * e2[0] - d[0] * e2[2], d[0] * e2[1] - d[1] * e2[0]};
    const double det = e1[0] * p[0] + e1[1] * p[1] + e1[2] * p[2];
    const double scale = std::sqrt((e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2]) *
                                   (e2[0] * e2[0] + e2[1] * e2[1] + e2[2] * e2[2]));
    // Measured against the product of the edge lengths, so the test does not depend on triangle
    // size. The negated comparison also rejects a NaN determinant.
    if (!(std::fabs(det) > 1e-12 * scale)) return -1.0;  // parallel to the face, or a degenerate triangle
    const double s[3] = {double(q.origin.x) - a.x, double(q.origin.y) - a.y, double(q.origin.z) - a.z};
    const double u = (s[0] * p[0] + s[1] * p[1] + s[2] * p[2]) / det;
    const double r[3] = {s[1] * e1[2] - s[2] * e1[1], s[2] * e1[0] - s[0] * e1[2], s[0] * e1[1] - s[1] * e1[0]};
    const double v = (d[0] * r[0] + d[1] * r[1] + d[2] * r[2]) / det;
    constexpr double kEdge = 1e-6;
    if (u < -kEdge || v < -kEdge || u + v > 1.0 + kEdge) return -1.0;
    const double t = (e2[0] * r[0] + e2[1] * r[1] + e2[2] * r[2]) / det;
    // Written before the range test on t, so it is meaningful just when the returned t is not
    // negative. The values may lie up to about 1e-6 outside the triangle.
    if (uv != nullptr) uv[0] = u, uv[1] = v;
    return t >= 0.0 && t <= q.t_far ? t : -1.0;
}

// Point-query callback: every triangle near the segment is tested exactly.
bool collect_segment_boundary(RTCPointQueryFunctionArguments* args) {
    auto& q = *static_cast<SegmentBoundaryQuery*>(args->userPtr);
    const EmbreeSceneManager& scene = *q.scene;
    // The innermost instance Embree is visiting; the invalid id means the triangle does not belong
    // to an instance.
    const std::uint32_t k = args->context->instID[0];
    if (k == RTC_INVALID_GEOMETRY_ID) return false;
    const std::int32_t medium = boundary_medium(scene, k);
    if (medium < 0 || k >= scene.instance_frames().size()) return false;
    const std::int32_t region = scene.reported_instance(k);
    if (region == q.skip) return false;
    const scene::SceneMesh& mesh = scene.geometry().meshes[static_cast<std::size_t>(scene.instance_table()[k].mesh)];
    if (args->primID >= mesh.triangles.size()) return false;
    const scene::TriangleIndices& tri = mesh.triangles[args->primID];
    const float* m = scene.instance_frames()[k].xform;
    // The segment is in world space, so the vertices are moved there instead of taking the ray
    // into object space; t then needs no conversion.
    const Vec3 a = physics::transform_point(m, mesh.vertices[static_cast<std::size_t>(tri.v0)]);
    const Vec3 b = physics::transform_point(m, mesh.vertices[static_cast<std::size_t>(tri.v1)]);
    const Vec3 c = physics::transform_point(m, mesh.vertices[static_cast<std::size_t>(tri.v2)]);
    const double t = segment_triangle_t(q, a, b, c);
    if (t < 0.0) return false;
    // The world winding normal is the cross product of the world edges.
    const Vec3 n = physics::cross(b - a, c - a);
    const int side = dot(n, q.direction) > 0.0f ? 1 : -1;
    const bool leaving =
        physics::crossing_leaves_region(side, scene.media().media[static_cast<std::size_t>(medium)].orientation);
    BoundaryCrossings& out = *q.out;
    // Same folding as in the filter above: one entry per region, replaced as a whole when a nearer
    // crossing turns up, because the side can differ too.
    int j = 0;
    while (j < out.count && out.entry[j].instance != region) ++j;
    if (j < out.count) {
        if (t < out.entry[j].t) out.entry[j] = {region, medium, static_cast<float>(t), leaving};
    } else if (out.count < kMaxActiveMedia) {
        out.entry[out.count++] = {region, medium, static_cast<float>(t), leaving};
    } else {
        // The walk goes on after this, and regions already listed can still receive a nearer
        // crossing.
        q.fits = false;
    }
    // False tells Embree that the query radius was not changed; it does not stop the search.
    return false;
}

// Calls `visit` with `query` for every triangle the segment from `origin` to
// origin + t_far direction may cross: those in a sphere around it.
void visit_triangles_near_segment(const EmbreeSceneManager& scene, Vec3 origin, Vec3 direction, float t_far,
                                  RTCPointQueryFunction visit, void* query_state) {
    // The sphere is centred on the segment's midpoint and reaches both ends, with 0.1% added
    // against rounding. For origin 0, direction (0, 0, 2) and t_far = 3, the centre is (0, 0, 3)
    // and the radius 3.003. Triangles off the segment are visited as well, so each visitor has to
    // do its own exact test.
    RTCPointQuery query{};
    const Vec3 centre = origin + direction * (0.5f * t_far);
    query.x = centre.x;
    query.y = centre.y;
    query.z = centre.z;
    query.time = 0.0f;
    query.radius = 0.5f * t_far * physics::length(direction) * 1.001f;
    RTCPointQueryContext context;
    rtcInitPointQueryContext(&context);
    rtcPointQuery(scene.top_level_scene(), &query, &context, visit, query_state);
}

// State for nearest_segment_surface. nearest->ray.tfar doubles as the best distance so far, so it
// must be set to the search limit before the walk starts.
struct SegmentSurfaceQuery {
    const EmbreeSceneManager* scene;
    Vec3 origin;
    Vec3 direction;
    float t_far;
    RTCRayHit* nearest;  // the opaque crossing nearest to the origin, as a closest hit records it
};

// Point-query callback: the opaque triangles near the segment, tested exactly.
bool nearest_segment_surface(RTCPointQueryFunctionArguments* args) {
    auto& q = *static_cast<SegmentSurfaceQuery*>(args->userPtr);
    const EmbreeSceneManager& scene = *q.scene;
    const std::uint32_t k = args->context->instID[0];
    if (k == RTC_INVALID_GEOMETRY_ID || k >= scene.instance_frames().size() || boundary_medium(scene, k) >= 0) {
        return false;
    }
    const scene::SceneMesh& mesh = scene.geometry().meshes[static_cast<std::size_t>(scene.instance_table()[k].mesh)];
    if (args->primID >= mesh.triangles.size()) return false;
    const scene::TriangleIndices& tri = mesh.triangles[args->primID];
    const Vec3 oa = mesh.vertices[static_cast<std::size_t>(tri.v0)];
    const Vec3 ob = mesh.vertices[static_cast<std::size_t>(tri.v1)];
    const Vec3 oc = mesh.vertices[static_cast<std::size_t>(tri.v2)];
    const float* m = scene.instance_frames()[k].xform;
    double uv[2] = {0.0, 0.0};
    const double t = segment_triangle_t(q, physics::transform_point(m, oa), physics::transform_point(m, ob),
                                        physics::transform_point(m, oc), uv);
    // Strictly nearer hits replace the record; on a tie the triangle visited first stays.
    if (t < 0.0 || !(t < q.nearest->ray.tfar)) return false;
    RTCRayHit& h = *q.nearest;
    h.ray.tfar = static_cast<float>(t);
    const Vec3 ng = physics::cross(ob - oa, oc - oa);  // object space, as Embree reports it
    h.hit.Ng_x = ng.x;
    h.hit.Ng_y = ng.y;
    h.hit.Ng_z = ng.z;
    // Removes the slight overshoot that the widened edges of segment_triangle_t allow, so
    // interpolation stays within the triangle.
    h.hit.u = static_cast<float>(std::clamp(uv[0], 0.0, 1.0));
    h.hit.v = static_cast<float>(std::clamp(uv[1], 0.0, 1.0));
    h.hit.primID = args->primID;
    // Any value but the invalid id will do: complete_closest_hit uses geomID just to tell a hit
    // from a miss.
    h.hit.geomID = 0;
    // The raw instance id, because complete_closest_hit looks up the tables with it and maps it to
    // the reported one itself.
    h.hit.instID[0] = k;
    return false;
}

}  // namespace

// Closest opaque surface on the closed segment [0, t_far], medium boundaries ignored. The walk
// fills an ordinary Embree hit record, so the result is completed just like that of a traced ray.
SurfaceHit opaque_hit_on_segment(const EmbreeSceneManager& scene, Vec3 origin, Vec3 direction, float t_far) {
    // The limit starts one float step above t_far, so that a crossing exactly at t_far passes the
    // strict comparison in the callback. For t_far = 1 it is about 1.00000012.
    RTCRayHit nearest = make_ray_hit(origin, direction, 0.0f, std::nextafter(t_far, 2.0f * t_far + 1.0f));
    SegmentSurfaceQuery q{&scene, origin, direction, t_far, &nearest};
    visit_triangles_near_segment(scene, origin, direction, t_far, nearest_segment_surface, &q);
    return complete_closest_hit(scene, SingleAnswer{nearest}, origin, direction, 0.0f, t_far, true);
}

// Counts raw table entries, without the folding through reported_instance that the crossing
// queries apply.
std::int32_t medium_boundary_instances(const EmbreeSceneManager& scene) {
    std::int32_t count = 0;
    for (const InstanceTableEntry& entry : scene.instance_table()) {
        if (scene.medium_for_material(entry.material) >= 0) ++count;
    }
    return count;
}

// Fills out with the nearest crossing of each region on the segment, sorted by distance. False
// means that more regions than kMaxActiveMedia were met; out then holds a sorted but incomplete
// set, and which regions it kept depends on the order of the visit.
bool boundary_crossings_on_segment(const EmbreeSceneManager& scene, Vec3 origin, Vec3 direction, float t_far,
                                   std::int32_t skip, BoundaryCrossings& out) {
    out = BoundaryCrossings{};
    SegmentBoundaryQuery q{&scene, origin, direction, t_far, skip, &out, true};
    visit_triangles_near_segment(scene, origin, direction, t_far, collect_segment_boundary, &q);
    // Nearest first; ties by instance, so the order never depends on the traversal.
    const auto before = [](const BoundaryCrossing& a, const BoundaryCrossing& b) {
        return a.t < b.t || (a.t == b.t && a.instance < b.instance);
    };
    std::sort(out.entry, out.entry + out.count, before);
    return q.fits;
}

// Weights each medium in the list by its projection_lookup value for this direction, which depends
// on direction.z alone, and lets u choose among them.
int choose_interacting_medium(const ActiveMediumList& list, const EmbreeSceneManager& scene, Vec3 direction,
                              float u) {
    float sigma[kMaxActiveMedia];
    float total = 0.0f;
    const auto& records = scene.media().media;
    for (int j = 0; j < list.count; ++j) {
        const std::int32_t m = list.medium[j];
        // An unknown medium id gets weight 0 instead of being skipped, so sigma stays aligned with
        // the list's slots.
        sigma[j] = (m >= 0 && static_cast<std::size_t>(m) < records.size())
                       ? scene::projection_lookup(records[static_cast<std::size_t>(m)], direction.z)
                       : 0.0f;
        total += sigma[j];
    }
    return physics::select_interacting_medium(sigma, list.count, total, u);
}

namespace {

// Tied to RTCRayHit8 and rtcIntersect8 in trace_packet; the three have to change together.
constexpr std::size_t kPacket = 8;

void store_row(const scene::TraceColumnRows& columns, std::size_t i, const SurfaceHit& h) {
    // The values are matched by position, so their order must follow the row type. Position and
    // texture data are not stored, which is why trace_closest does not ask for a texture frame.
    columns.set(i, {h.t,
                    h.instance,
                    h.primitive,
                    h.global_primitive,
                    h.hit != 0,
                    h.back_face != 0,
                    {h.normal.x, h.normal.y, h.normal.z},
                    {h.geometric_normal.x, h.geometric_normal.y, h.geometric_normal.z},
                    h.material});
}

// Whether rays first .. first + n - 1 share one direction (a nadir or
// orthographic batch): such rays traverse the hierarchy alike, so a packet
// query serves them at once.
bool parallel_rays(const scene::RayRows& rays, std::size_t first, std::size_t n) {
    // Directions are packed as three floats per ray. The comparison is exact: nearly parallel
    // rays, or any NaN component from the second ray on, send the group down the single-ray path.
    const float* d0 = rays.directions + 3 * first;
    for (std::size_t k = 1; k < n; ++k) {
        const float* d = d0 + 3 * k;
        if (d[0] != d0[0] || d[1] != d0[1] || d[2] != d0[2]) return false;
    }
    return true;
}

// Rays first .. first + 7 as one packet; each lane completed as a single query would be.
void trace_packet(const EmbreeSceneManager& scene, const scene::RayRows& rays, std::size_t first,
                  const scene::TraceColumnRows& columns) {
    // Embree loads the packet and its valid mask with aligned vector loads:
    // both must sit on the packet width (32 bytes for 8 lanes), whatever the
    // stack layout of this frame.
    alignas(sizeof(int) * kPacket) RTCRayHit8 packet;
    // All eight lanes are filled from the rows, so the caller must make sure that first + 7 is
    // still a valid ray.
    alignas(sizeof(int) * kPacket) int valid[kPacket];
    for (std::size_t k = 0; k < kPacket; ++k) {
        const float* o = rays.origins + 3 * (first + k);
        const float* d = rays.directions + 3 * (first + k);
        set_lane(packet.ray, static_cast<int>(k), {o[0], o[1], o[2]}, {d[0], d[1], d[2]}, rays.t_min, rays.t_max);
        packet.hit.geomID[k] = RTC_INVALID_GEOMETRY_ID;
        packet.hit.instID[0][k] = RTC_INVALID_GEOMETRY_ID;
        valid[k] = -1;
    }
    rtcIntersect8(valid, scene.top_level_scene(), &packet, nullptr);
    for (std::size_t k = 0; k < kPacket; ++k) {
        // The traversal leaves origins and directions as they were set, so they can be read back
        // from the packet.
        const Vec3 origin{packet.ray.org_x[k], packet.ray.org_y[k], packet.ray.org_z[k]};
        const Vec3 direction{packet.ray.dir_x[k], packet.ray.dir_y[k], packet.ray.dir_z[k]};
        store_row(columns, first + k,
                  complete_closest_hit(scene, LaneAnswer<RTCRayHit8>{packet, static_cast<int>(k)}, origin, direction,
                                       0.0f, rays.t_max, false));
    }
}

}  // namespace

// Traces every row and writes its result to the row of the same index. Blocks cover separate
// ranges of rows, so threads need no locking on the columns.
void trace_closest(const EmbreeSceneManager& scene, const scene::RayRows& rays, const scene::TraceColumnRows& columns,
                   int threads) {
    // Checked once before any thread starts, since the workers query the top-level scene directly.
    scene.require_built_structures();
    // Blocks small enough to balance the threads, large enough that handing
    // them out costs nothing next to the rays.
    constexpr std::size_t kBlock = 1024;
    // Rounded up: 2500 rays make 3 blocks, the last holding 452. No rays make no blocks, and the
    // serial loop below then does nothing.
    const std::size_t blocks = (rays.count + kBlock - 1) / kBlock;
    // A thread count below 1 counts as 1, and there are no more workers than blocks to hand out.
    const int workers = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)), blocks));
    auto trace_block = [&](int, std::int64_t block) {
        const std::size_t first = static_cast<std::size_t>(block) * kBlock;
        const std::size_t last = std::min(first + kBlock, rays.count);
        for (std::size_t i = first; i < last; i += kPacket) {
            // A block is a multiple of 8 rays, so a short group can occur just at the end of the
            // last block. Of its 452 rays in the example above, 56 groups are full and 4 rays
            // remain to be traced singly.
            const std::size_t lanes = std::min(kPacket, last - i);
            if (lanes == kPacket && parallel_rays(rays, i, kPacket)) {
                trace_packet(scene, rays, i, columns);
                continue;
            }
            for (std::size_t k = i; k < i + lanes; ++k) {
                const float* o = rays.origins + 3 * k;
                const float* d = rays.directions + 3 * k;
                store_row(columns, k, intersect_closest(scene, {o[0], o[1], o[2]}, {d[0], d[1], d[2]}, rays.t_min,
                                                        rays.t_max, false, false));
            }
        }
    };
    // Runs on the calling thread, without involving the worker pool.
    if (workers <= 1) {
        for (std::size_t b = 0; b < blocks; ++b) trace_block(0, static_cast<std::int64_t>(b));
        return;
    }
    runtime::RunState state;
    runtime::run_counted_items(workers, static_cast<std::int64_t>(blocks), state, trace_block);
}

}  // namespace vorn::embree
