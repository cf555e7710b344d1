// A stand-in for the backward ray-generation programs that reports an
// overflowing region stack: every launch index sets bit 2 of the transport
// status word, as the media programs do.
#include <cstdint>

#include "backends/optix/programs/backward_params.h"
#include "backends/optix/programs/device_api.h"
#include "backends/optix/programs/dialect.h"
#include "core/capabilities/optical_result.h"
#include "core/capabilities/scene/launch_block.h"

VORN_PROGRAM_MODULE(vorn_test_status)

VORN_LAUNCH_PARAMS(vorn::scene::LaunchParams, params);

VORN_RAYGEN(backward) {
    const vorn::optix::BackwardRunHeader h = vorn::optix::backward_header(params);
    if (h.transport_status == 0) return;
    auto* word = reinterpret_cast<std::uint32_t*>(static_cast<std::uintptr_t>(h.transport_status));
    vorn::optix::device::atomic_or(word, vorn::kActiveRegionCapacity);
}
