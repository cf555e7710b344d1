// The shared hit programs of the optical pipelines. Radiance rays complete
// their hit into the path's hit record (payload words carry its address);
// shadow rays only learn that something is in the way. The radiance any-hit
// program passes the boundary of a turbid medium that the ray starts on.
#include <cstdint>

#include "backends/optix/programs/device_api.h"
#include "backends/optix/programs/dialect.h"
#include "backends/optix/programs/hit_group_data.h"
#include "backends/optix/programs/optical_records.h"
#include "backends/optix/programs/surface_completion.h"
#include "core/capabilities/scene/launch_block.h"
#include "core/physics/boundary_crossing.h"
#include "core/physics/turbid_medium.h"

VORN_PROGRAM_MODULE(optical_hit)

VORN_LAUNCH_PARAMS(vorn::scene::LaunchParams, params);

namespace dev = vorn::optix::device;
using vorn::optix::HitGroupData;
using vorn::optix::OpticalHitRecord;

VORN_CLOSESTHIT(radiance) {
    auto* r = vorn::optix::payload_pointer<OpticalHitRecord>();
    const auto& mesh = *static_cast<const HitGroupData*>(dev::sbt_data());
    const vorn::optix::CompletedHit c = vorn::optix::complete_current_hit(mesh);
    const float t = dev::ray_tmax();
    const vorn::physics::Vec3 o = dev::world_ray_origin(), d = dev::world_ray_direction();
    r->t = t;
    r->position[0] = o.x + t * d.x;
    r->position[1] = o.y + t * d.y;
    r->position[2] = o.z + t * d.z;
    r->shading_normal[0] = c.shading_normal.x;
    r->shading_normal[1] = c.shading_normal.y;
    r->shading_normal[2] = c.shading_normal.z;
    r->geometric_normal[0] = c.geometric_normal.x;
    r->geometric_normal[1] = c.geometric_normal.y;
    r->geometric_normal[2] = c.geometric_normal.z;
    r->material = mesh.material;
    r->instance = static_cast<std::int32_t>(dev::instance_index());
    r->primitive = static_cast<std::int32_t>(dev::primitive_index());
    r->hit = 1;
    r->back_face = c.back_face ? 1 : 0;
    r->has_texcoord = 0;
    if (mesh.texcoords != 0) {
        const std::uint32_t* tri = vorn::optix::device_array<std::uint32_t>(mesh.indices) + 3 * dev::primitive_index();
        const float* uv = vorn::optix::device_array<float>(mesh.texcoords);
        float u = 0.0f, v = 0.0f;
        dev::triangle_barycentrics(u, v);
        const float w = 1.0f - u - v;
        r->texcoord[0] = w * uv[2 * tri[0]] + u * uv[2 * tri[1]] + v * uv[2 * tri[2]];
        r->texcoord[1] = w * uv[2 * tri[0] + 1] + u * uv[2 * tri[1] + 1] + v * uv[2 * tri[2] + 1];
        r->has_texcoord = 1;
        // The gradients over the world-space triangle give the pixel footprint.
        float m[12];
        dev::object_to_world(m);
        const float* xyz = vorn::optix::device_array<float>(mesh.vertices);
        const float st0[2] = {uv[2 * tri[0]], uv[2 * tri[0] + 1]};
        const float st1[2] = {uv[2 * tri[1]], uv[2 * tri[1] + 1]};
        const float st2[2] = {uv[2 * tri[2]], uv[2 * tri[2] + 1]};
        vorn::physics::Vec3 gu{0.0f, 0.0f, 0.0f}, gv{0.0f, 0.0f, 0.0f};
        vorn::physics::texcoord_gradients(vorn::physics::transform_point(m, vorn::optix::vertex_at(xyz, tri[0])),
                                          vorn::physics::transform_point(m, vorn::optix::vertex_at(xyz, tri[1])),
                                          vorn::physics::transform_point(m, vorn::optix::vertex_at(xyz, tri[2])), st0,
                                          st1, st2, gu, gv);
        r->grad_u[0] = gu.x, r->grad_u[1] = gu.y, r->grad_u[2] = gu.z;
        r->grad_v[0] = gv.x, r->grad_v[1] = gv.y, r->grad_v[2] = gv.z;
    }
}

VORN_CLOSESTHIT(shadow) { dev::set_payload_0(vorn::optix::kShadowOccluded); }

namespace {

// Lists the candidate when it lies on a medium boundary: its instance once,
// at the nearest crossing.
using vorn::optix::BoundaryCollection;

VORN_DEVICE_FN void collect_crossing(BoundaryCollection& c, const HitGroupData& mesh, std::int32_t medium) {
    const auto instance = static_cast<std::int32_t>(dev::instance_index());
    if (instance == c.skip) return;
    using vorn::physics::OpticalTurbidMedium;
    const auto* media = vorn::optix::device_array<OpticalTurbidMedium>(params.scene.optical_turbid_media);
    if (media == nullptr || static_cast<std::uint32_t>(medium) >= params.scene.optical_turbid_medium_count) return;
    // Met from behind its winding normal, the ray goes along the normal.
    const int along = vorn::optix::complete_current_hit(mesh).back_face ? 1 : -1;
    const std::int32_t leaving = vorn::physics::crossing_leaves_region(along, media[medium].orientation) ? 1 : 0;
    const float t = dev::ray_tmax();
    for (std::int32_t j = 0; j < c.count; ++j) {
        if (c.entry[j].instance != instance) continue;
        if (t < c.entry[j].t) c.entry[j] = {instance, medium, t, leaving};
        return;
    }
    if (c.count >= c.capacity) {
        c.overflow = 1;
        return;
    }
    c.entry[c.count++] = {instance, medium, t, leaving};
}

}  // namespace

VORN_ANYHIT(medium_boundary) {
    const auto& mesh = *static_cast<const HitGroupData*>(dev::sbt_data());
    const auto* map = vorn::optix::device_array<std::int32_t>(params.scene.material_medium_map);
    const bool boundary = map != nullptr && mesh.material >= 0 &&
                          static_cast<std::uint32_t>(mesh.material) < params.scene.material_count &&
                          map[mesh.material] >= 0;
    auto* record = vorn::optix::payload_pointer<OpticalHitRecord>();
    if (record->mode == vorn::optix::kCollectBoundaries) {
        if (boundary) collect_crossing(*reinterpret_cast<BoundaryCollection*>(record), mesh, map[mesh.material]);
        dev::ignore_intersection();
        return;
    }
    if (boundary && dev::ray_tmax() < vorn::optix::kMediumBoundarySelfHit) dev::ignore_intersection();
}
