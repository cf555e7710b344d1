// What the stand-in programs of the Simulator tests share. The run fields of
// the launch parameters carry the output address (first 8 bytes) and the
// ray origins (next 8 bytes); each launch index traces straight down. In the
// energy-balance and microwave stand-ins the hit or miss program of the
// binding table fills the index's ClosedTableProbe.
#pragma once

#include <cstring>

#include "backends/optix/programs/device_api.h"
#include "backends/optix/programs/surface_completion.h"
#include "core/capabilities/scene/launch_block.h"
#include "tests/support/trace_test_records.h"

namespace vorn::test {

// This launch index's output record and ray origin, from the run fields.
template <class Out>
inline Out* launch_output(const scene::LaunchParams& params, const float** origin) {
    Out* out = nullptr;
    const float* origins = nullptr;
    std::memcpy(&out, params.run_fields, sizeof out);
    std::memcpy(&origins, params.run_fields + 8, sizeof origins);
    const unsigned i = optix::device::launch_index().x;
    *origin = origins + 3 * i;
    return out + i;
}

inline void probe_closed_table(const scene::LaunchParams& params) {
    namespace dev = optix::device;
    const float* o = nullptr;
    ClosedTableProbe* out = launch_output<ClosedTableProbe>(params, &o);
    unsigned p0 = 0, p1 = 0;
    optix::pointer_payload(out, p0, p1);
    dev::trace(params.scene.ias_handle, {o[0], o[1], o[2]}, {0, 0, -1}, 0.0f, 1e30f, 0xFFu, dev::kRayFlagNone, 0, 2, 0,
               p0, p1);
}

// Hit: the mesh data behind the record's header.
inline void probe_hit() {
    auto* out = optix::payload_pointer<ClosedTableProbe>();
    const auto* data = static_cast<const unsigned char*>(optix::device::sbt_data());
    out->hit = 1;
    std::memcpy(&out->material, data + 32, sizeof out->material);
}

// Miss: the first three floats behind the record's header.
inline void probe_miss() {
    auto* out = optix::payload_pointer<ClosedTableProbe>();
    out->hit = 0;
    std::memcpy(out->miss_data, optix::device::sbt_data(), sizeof out->miss_data);
}

}  // namespace vorn::test
