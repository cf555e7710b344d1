// The shared miss programs of the optical pipelines: a radiance ray that
// meets nothing marks its path's hit record as a miss at t max; a shadow ray
// that meets nothing is clear.
#include "backends/optix/programs/device_api.h"
#include "backends/optix/programs/dialect.h"
#include "backends/optix/programs/optical_records.h"
#include "backends/optix/programs/surface_completion.h"

VORN_PROGRAM_MODULE(optical_miss)

namespace dev = vorn::optix::device;
using vorn::optix::OpticalHitRecord;

VORN_MISS(radiance) {
    auto* r = vorn::optix::payload_pointer<OpticalHitRecord>();
    *r = OpticalHitRecord{};
    r->t = dev::ray_tmax();
    r->shading_normal[2] = 1.0f;
    r->geometric_normal[2] = 1.0f;
    r->material = -1;
    r->instance = -1;
    r->primitive = -1;
}

VORN_MISS(shadow) { dev::set_payload_0(vorn::optix::kShadowClear); }
