// The closest-hit debug query: one ray per launch index through the scene's
// instance structure; the hit program completes the hit as the CPU module
// does (world normals through the instance's cofactor matrix, interpolated
// vertex normals, both turned against the ray).
#include <cstdint>

#include "backends/optix/programs/debug_trace_records.h"
#include "backends/optix/programs/device_api.h"
#include "backends/optix/programs/dialect.h"
#include "backends/optix/programs/hit_group_data.h"
#include "backends/optix/programs/surface_completion.h"

VORN_PROGRAM_MODULE(debug_trace)

VORN_LAUNCH_PARAMS(vorn::optix::DebugTraceParams, params);

namespace dev = vorn::optix::device;
using vorn::optix::DebugTraceHit;
using vorn::optix::HitGroupData;

VORN_RAYGEN(debug_trace_closest) {
    const unsigned i = dev::launch_index().x;
    if (i >= params.count) return;
    DebugTraceHit* out = params.hits + i;
    *out = DebugTraceHit{params.t_max, -1, -1, -1, 0, 0, {0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 1.0f}, -1};
    const float* o = params.origins + 3 * i;
    const float* d = params.directions + 3 * i;
    unsigned p0 = 0, p1 = 0;
    vorn::optix::pointer_payload(out, p0, p1);
    dev::trace(params.handle, {o[0], o[1], o[2]}, {d[0], d[1], d[2]}, params.t_min, params.t_max, 0xFFu,
               dev::kRayFlagNone, 0, 1, 0, p0, p1);
}

VORN_CLOSESTHIT(debug_trace) {
    auto* h = vorn::optix::payload_pointer<DebugTraceHit>();
    const auto& mesh = *static_cast<const HitGroupData*>(dev::sbt_data());
    const unsigned k = dev::instance_id();  // a wrapped copy reports its original
    const unsigned prim = dev::primitive_index();
    h->t = dev::ray_tmax();
    h->hit = 1;
    h->instance = static_cast<std::int32_t>(k);
    h->primitive = static_cast<std::int32_t>(prim);
    h->global_primitive = params.primitive_offsets[k] + static_cast<std::int32_t>(prim);
    h->material = mesh.material;
    const vorn::optix::CompletedHit c = vorn::optix::complete_current_hit(mesh);
    h->back_face = c.back_face ? 1 : 0;
    h->normal[0] = c.shading_normal.x;
    h->normal[1] = c.shading_normal.y;
    h->normal[2] = c.shading_normal.z;
    h->geometric_normal[0] = c.geometric_normal.x;
    h->geometric_normal[1] = c.geometric_normal.y;
    h->geometric_normal[2] = c.geometric_normal.z;
}

VORN_MISS(debug_trace) {}
