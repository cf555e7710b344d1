// The shared hit programs of the optical pipelines. Radiance rays complete
// their hit into the path's hit record (payload words carry its address);
// shadow rays only learn that something is in the way. The radiance any-hit
// program passes the boundary of a turbid medium that the ray starts on.
#include "backends/optix/programs/dialect.h"
#include "backends/optix/programs/hit_programs.h"

VORN_PROGRAM_MODULE(optical_hit)

VORN_LAUNCH_PARAMS(vorn::scene::LaunchParams, params);

namespace dev = vorn::optix::device;
using vorn::optix::OpticalHitRecord;

VORN_CLOSESTHIT(radiance) { vorn::optix::record_radiance_hit(vorn::optix::payload_pointer<OpticalHitRecord>()); }

VORN_CLOSESTHIT(shadow) { dev::set_payload_0(vorn::optix::kShadowOccluded); }

VORN_ANYHIT(medium_boundary) { vorn::optix::medium_boundary_any_hit(params.scene); }
