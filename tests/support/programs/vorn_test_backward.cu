// A stand-in for the backward ray-generation programs, for the native tests
// of the Simulator: each launch index traces one radiance ray and one shadow
// ray straight down through the scene and stores what the shared optical
// programs report. The run fields of the launch parameters carry the output
// address (first 8 bytes) and the ray origins (next 8 bytes).
#include <cstdint>
#include <cstring>

#include "backends/optix/programs/device_api.h"
#include "backends/optix/programs/dialect.h"
#include "backends/optix/programs/optical_records.h"
#include "backends/optix/programs/surface_completion.h"
#include "core/capabilities/scene/launch_block.h"
#include "tests/support/programs/stand_in_probe.h"
#include "tests/support/trace_test_records.h"

VORN_PROGRAM_MODULE(vorn_test_backward)

VORN_LAUNCH_PARAMS(vorn::scene::LaunchParams, params);

namespace dev = vorn::optix::device;
using vorn::optix::OpticalHitRecord;
using vorn::test::BackwardTestOutput;

namespace {

void trace_down() {
    const float* o = nullptr;
    BackwardTestOutput* out = vorn::test::launch_output<BackwardTestOutput>(params, &o);
    unsigned p0 = 0, p1 = 0;
    vorn::optix::pointer_payload(&out->hit, p0, p1);
    dev::trace(params.scene.ias_handle, {o[0], o[1], o[2]}, {0, 0, -1}, 0.0f, 1e30f, 0xFFu, dev::kRayFlagNone, 0, 2, 0,
               p0, p1);
    unsigned occluded = 7, unused = 0;
    dev::trace(params.scene.ias_handle, {o[0], o[1], o[2]}, {0, 0, -1}, 1e-4f, 1e30f, 0xFFu, dev::kRayFlagNone, 1, 2,
               1, occluded, unused);
    out->occluded = occluded;
}

}  // namespace

VORN_RAYGEN(backward) { trace_down(); }
VORN_RAYGEN(backward_turbid) { trace_down(); }
