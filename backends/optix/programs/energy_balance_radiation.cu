// The energy-balance programs for scenes with optical media, and the
// single-band and leaf radiative-transfer programs: element irradiance from
// first hits (single band), absorbed shortwave through multiple scattering
// and media (multiband), irradiance at virtual leaves inside media (leaf).
// Its hit group adds the any-hit program, so that walks through media list
// every boundary a ray crosses.
#include "backends/optix/programs/energy_balance_body.h"

VORN_PROGRAM_MODULE(energy_balance_radiation)

VORN_LAUNCH_PARAMS(vorn::scene::LaunchParams, params);

VORN_RAYGEN(eb_rrt) { vorn::optix::energy_balance_single(params); }

VORN_RAYGEN(eb_rrt_multiband) { vorn::optix::energy_balance_multiband(params, false); }

VORN_RAYGEN(turbid_leaf_rrt) { vorn::optix::turbid_leaf_rrt(params); }

VORN_MISS(eb_rrt) { vorn::optix::element_miss(); }

VORN_CLOSESTHIT(eb_rrt) { vorn::optix::element_closest_hit(); }

VORN_ANYHIT(eb_rrt) { vorn::optix::element_any_hit(params.scene); }
