// The bodies of the hit programs that trace for the shared transport steps
// (device_scene.h): a radiance ray completes its hit into the path's hit
// record, whose address its payload words carry; the any-hit program lists
// the medium boundaries a collecting ray crosses and lets a radiance ray
// pass the boundary it starts on. The optical hit module and the
// energy-balance modules are written over them.
#pragma once

#include <cstdint>

#include "backends/optix/programs/device_api.h"
#include "backends/optix/programs/dialect.h"
#include "backends/optix/programs/hit_group_data.h"
#include "backends/optix/programs/optical_records.h"
#include "backends/optix/programs/surface_completion.h"
#include "core/capabilities/scene/launch_block.h"
#include "core/physics/boundary_crossing.h"
#include "core/physics/turbid_medium.h"

namespace vorn::optix {

// The closest hit of a radiance ray into record r.
VORN_DEVICE_FN inline void record_radiance_hit(OpticalHitRecord* r) {
    const auto& mesh = *static_cast<const HitGroupData*>(device::sbt_data());
    const CompletedHit c = complete_current_hit(mesh);
    const float t = device::ray_tmax();
    const physics::Vec3 o = device::world_ray_origin(), d = device::world_ray_direction();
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
    // The record's id: a wrapped copy of a periodic scene reports its original.
    r->instance = static_cast<std::int32_t>(device::instance_id());
    r->primitive = static_cast<std::int32_t>(device::primitive_index());
    r->hit = 1;
    r->back_face = c.back_face ? 1 : 0;
    r->has_texcoord = 0;
    if (mesh.texcoords != 0) {
        const std::uint32_t* tri = device_array<std::uint32_t>(mesh.indices) + 3 * device::primitive_index();
        const float* uv = device_array<float>(mesh.texcoords);
        float u = 0.0f, v = 0.0f;
        device::triangle_barycentrics(u, v);
        const float w = 1.0f - u - v;
        r->texcoord[0] = w * uv[2 * tri[0]] + u * uv[2 * tri[1]] + v * uv[2 * tri[2]];
        r->texcoord[1] = w * uv[2 * tri[0] + 1] + u * uv[2 * tri[1] + 1] + v * uv[2 * tri[2] + 1];
        r->has_texcoord = 1;
        // The gradients over the world-space triangle give the pixel footprint.
        float m[12];
        device::object_to_world(m);
        const float* xyz = device_array<float>(mesh.vertices);
        const float st0[2] = {uv[2 * tri[0]], uv[2 * tri[0] + 1]};
        const float st1[2] = {uv[2 * tri[1]], uv[2 * tri[1] + 1]};
        const float st2[2] = {uv[2 * tri[2]], uv[2 * tri[2] + 1]};
        physics::Vec3 gu{0.0f, 0.0f, 0.0f}, gv{0.0f, 0.0f, 0.0f};
        physics::texcoord_gradients(physics::transform_point(m, vertex_at(xyz, tri[0])),
                                    physics::transform_point(m, vertex_at(xyz, tri[1])),
                                    physics::transform_point(m, vertex_at(xyz, tri[2])), st0, st1, st2, gu, gv);
        r->grad_u[0] = gu.x, r->grad_u[1] = gu.y, r->grad_u[2] = gu.z;
        r->grad_v[0] = gv.x, r->grad_v[1] = gv.y, r->grad_v[2] = gv.z;
    }
}

// A radiance ray that meets nothing: a miss at t max.
VORN_DEVICE_FN inline void record_radiance_miss(OpticalHitRecord* r) {
    *r = OpticalHitRecord{};
    r->t = device::ray_tmax();
    r->shading_normal[2] = 1.0f;
    r->geometric_normal[2] = 1.0f;
    r->material = -1;
    r->instance = -1;
    r->primitive = -1;
}

// Lists the candidate when it lies on a medium boundary: its instance once,
// at the nearest crossing.
VORN_DEVICE_FN inline void collect_crossing(const scene::SceneLaunchBlock& scene, BoundaryCollection& c,
                                            const HitGroupData& mesh, std::int32_t medium) {
    const auto instance = static_cast<std::int32_t>(device::instance_id());
    if (instance == c.skip) return;
    using physics::OpticalTurbidMedium;
    const auto* media = device_array<OpticalTurbidMedium>(scene.optical_turbid_media);
    if (media == nullptr || static_cast<std::uint32_t>(medium) >= scene.optical_turbid_medium_count) return;
    // Met from behind its winding normal, the ray goes along the normal.
    const int along = complete_current_hit(mesh).back_face ? 1 : -1;
    const std::int32_t leaving = physics::crossing_leaves_region(along, media[medium].orientation) ? 1 : 0;
    const float t = device::ray_tmax();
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

// The any-hit program of radiance rays: a collecting ray lists every medium
// boundary and goes on; any other passes the boundary it starts on.
VORN_DEVICE_FN inline void medium_boundary_any_hit(const scene::SceneLaunchBlock& scene) {
    const auto& mesh = *static_cast<const HitGroupData*>(device::sbt_data());
    const auto* map = device_array<std::int32_t>(scene.material_medium_map);
    const bool boundary = map != nullptr && mesh.material >= 0 &&
                          static_cast<std::uint32_t>(mesh.material) < scene.material_count && map[mesh.material] >= 0;
    auto* record = payload_pointer<OpticalHitRecord>();
    if (record->mode == kCollectBoundaries) {
        if (boundary) collect_crossing(scene, *reinterpret_cast<BoundaryCollection*>(record), mesh, map[mesh.material]);
        device::ignore_intersection();
        return;
    }
    if (boundary && device::ray_tmax() < kMediumBoundarySelfHit) device::ignore_intersection();
}

}  // namespace vorn::optix
