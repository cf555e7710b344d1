// Programs for the native tests of the emulated launch and trace: a raygen
// that traces one ray per launch index and closest-hit, any-hit and miss
// programs that report what the device tells them.
#include <cstdint>

#include "backends/optix/programs/device_api.h"
#include "backends/optix/programs/dialect.h"
#include "tests/support/trace_test_records.h"

VORN_PROGRAM_MODULE(vorn_test_trace)

VORN_LAUNCH_PARAMS(vorn::test::TraceTestParams, params);

namespace dev = vorn::optix::device;
using vorn::test::TraceTestHit;
using vorn::test::TraceTestHitData;

namespace {

TraceTestHit* payload_hit() {
    const std::uint64_t p = (std::uint64_t{dev::payload_0()} << 32) | dev::payload_1();
    return reinterpret_cast<TraceTestHit*>(static_cast<std::uintptr_t>(p));
}

}  // namespace

VORN_RAYGEN(trace) {
    const unsigned i = dev::launch_index().x;
    if (i >= params.count) return;
    const float* r = params.rays + 6 * i;
    TraceTestHit* out = params.hits + i;
    const auto p = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(out));
    unsigned p0 = static_cast<unsigned>(p >> 32), p1 = static_cast<unsigned>(p);
    dev::trace(params.handle, {r[0], r[1], r[2]}, {r[3], r[4], r[5]}, 0.0f, 1e30f, 0xFFu, params.ray_flags,
               params.sbt_offset, 1, params.miss_index, p0, p1);
}

VORN_CLOSESTHIT(record) {
    TraceTestHit* h = payload_hit();
    const auto* data = static_cast<const TraceTestHitData*>(dev::sbt_data());
    h->hit = 1;
    h->t = dev::ray_tmax();
    h->primitive = dev::primitive_index();
    h->instance_index = dev::instance_index();
    h->instance_id = dev::instance_id();
    dev::triangle_barycentrics(h->u, h->v);
    h->back_face = dev::back_face_hit() ? 1 : 0;
    h->tag = data->tag;
    dev::object_to_world(h->transform);
}

VORN_ANYHIT(filter) {
    auto* data = static_cast<TraceTestHitData*>(const_cast<void*>(dev::sbt_data()));
    __atomic_add_fetch(&data->any_hit_calls, 1u, __ATOMIC_RELAXED);
    if (data->ignore) dev::ignore_intersection();
    if (data->terminate) dev::terminate_ray();
}

VORN_MISS(record) {
    TraceTestHit* h = payload_hit();
    h->hit = 0;
    h->t = dev::ray_tmax();
    h->tag = static_cast<const TraceTestHitData*>(dev::sbt_data())->tag;
}
