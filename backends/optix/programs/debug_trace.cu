// The closest-hit debug query: one ray per launch index through the scene's
// instance structure; the hit program completes the hit as the CPU module
// does (world normals through the instance's cofactor matrix, interpolated
// vertex normals, both turned against the ray).
#include <cstdint>

#include "backends/optix/programs/debug_trace_records.h"
#include "backends/optix/programs/device_api.h"
#include "backends/optix/programs/dialect.h"
#include "backends/optix/programs/hit_group_data.h"
#include "core/physics/hit_completion.h"
#include "core/physics/transform.h"

VORN_PROGRAM_MODULE(debug_trace)

VORN_LAUNCH_PARAMS(vorn::optix::DebugTraceParams, params);

namespace dev = vorn::optix::device;
namespace physics = vorn::physics;
using vorn::optix::DebugTraceHit;
using vorn::optix::HitGroupData;

namespace {

VORN_DEVICE_FN DebugTraceHit* payload_hit() {
    const std::uint64_t p = (std::uint64_t{dev::payload_0()} << 32) | dev::payload_1();
    return reinterpret_cast<DebugTraceHit*>(static_cast<std::uintptr_t>(p));
}

template <class T>
VORN_HD const T* device_array(std::uint64_t address) {
    return reinterpret_cast<const T*>(static_cast<std::uintptr_t>(address));
}

VORN_HD physics::Vec3 vertex(const float* v, std::uint32_t i) { return {v[3 * i], v[3 * i + 1], v[3 * i + 2]}; }

}  // namespace

VORN_RAYGEN(debug_trace_closest) {
    const unsigned i = dev::launch_index().x;
    if (i >= params.count) return;
    DebugTraceHit* out = params.hits + i;
    *out = DebugTraceHit{params.t_max, -1, -1, -1, 0, 0, {0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 1.0f}, -1};
    const float* o = params.origins + 3 * i;
    const float* d = params.directions + 3 * i;
    const auto p = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(out));
    unsigned p0 = static_cast<unsigned>(p >> 32), p1 = static_cast<unsigned>(p);
    dev::trace(params.handle, {o[0], o[1], o[2]}, {d[0], d[1], d[2]}, params.t_min, params.t_max, 0xFFu,
               dev::kRayFlagNone, 0, 1, 0, p0, p1);
}

VORN_CLOSESTHIT(debug_trace) {
    DebugTraceHit* h = payload_hit();
    const auto* mesh = static_cast<const HitGroupData*>(dev::sbt_data());
    const unsigned k = dev::instance_index();
    const unsigned prim = dev::primitive_index();
    h->t = dev::ray_tmax();
    h->hit = 1;
    h->instance = static_cast<std::int32_t>(k);
    h->primitive = static_cast<std::int32_t>(prim);
    h->global_primitive = params.primitive_offsets[k] + static_cast<std::int32_t>(prim);
    h->material = mesh->material;

    float m[12];
    dev::object_to_world(m);
    float cofactor[9];
    const float det_sign = physics::cofactor_matrix(m, cofactor);
    const std::uint32_t* tri = device_array<std::uint32_t>(mesh->indices) + 3 * prim;
    const float* v = device_array<float>(mesh->vertices);
    const physics::Vec3 a = vertex(v, tri[0]), b = vertex(v, tri[1]), c = vertex(v, tri[2]);
    physics::Vec3 geometric = physics::unit_or_up(physics::multiply3x3(cofactor, physics::cross(b - a, c - a)));
    physics::Vec3 shading = geometric;
    if (mesh->normals != 0) {
        const float* n = device_array<float>(mesh->normals);
        float u = 0.0f, w = 0.0f;
        dev::triangle_barycentrics(u, w);
        shading = physics::world_normal(
            cofactor, det_sign,
            physics::interpolate_vertex_normal(vertex(n, tri[0]), vertex(n, tri[1]), vertex(n, tri[2]), u, w));
    }
    h->back_face = physics::face_normals_to_ray(dev::world_ray_direction(), geometric, shading) ? 1 : 0;
    h->normal[0] = shading.x;
    h->normal[1] = shading.y;
    h->normal[2] = shading.z;
    h->geometric_normal[0] = geometric.x;
    h->geometric_normal[1] = geometric.y;
    h->geometric_normal[2] = geometric.z;
}

VORN_MISS(debug_trace) {}
