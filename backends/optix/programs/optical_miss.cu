// The shared miss programs of the optical pipelines: a radiance ray that
// meets nothing marks its path's hit record as a miss at t max; a shadow ray
// that meets nothing is clear.
#include "backends/optix/programs/dialect.h"
#include "backends/optix/programs/hit_programs.h"

VORN_PROGRAM_MODULE(optical_miss)

namespace dev = vorn::optix::device;
using vorn::optix::OpticalHitRecord;

VORN_MISS(radiance) { vorn::optix::record_radiance_miss(vorn::optix::payload_pointer<OpticalHitRecord>()); }

VORN_MISS(shadow) { dev::set_payload_0(vorn::optix::kShadowClear); }
