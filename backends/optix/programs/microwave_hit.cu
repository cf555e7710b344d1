// The hit program of the microwave pipelines: a ray completes its hit into
// the pixel's hit record, whose address its payload words carry.
#include "backends/optix/programs/dialect.h"
#include "backends/optix/programs/hit_programs.h"

VORN_PROGRAM_MODULE(microwave_hit)

VORN_CLOSESTHIT(mw_radiance) { vorn::optix::record_radiance_hit(vorn::optix::payload_pointer<vorn::optix::OpticalHitRecord>()); }
