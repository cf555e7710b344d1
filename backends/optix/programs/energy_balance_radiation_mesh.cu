// The multiband energy-balance program for scenes without optical media:
// materials resolved through their Property fields.
#include "backends/optix/programs/energy_balance_body.h"

VORN_PROGRAM_MODULE(energy_balance_radiation_mesh)

VORN_LAUNCH_PARAMS(vorn::scene::LaunchParams, params);

VORN_RAYGEN(eb_rrt_multiband) { vorn::optix::energy_balance_multiband(params, false); }

VORN_MISS(eb_rrt) { vorn::optix::element_miss(); }

VORN_CLOSESTHIT(eb_rrt) { vorn::optix::element_closest_hit(); }
