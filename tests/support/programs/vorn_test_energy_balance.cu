// Stand-in for the energy-balance modules (single-band, multiband, mesh), for
// the native tests of the Simulator: every raygen probes the binding table.
#include "backends/optix/programs/dialect.h"
#include "tests/support/programs/stand_in_probe.h"

VORN_PROGRAM_MODULE(vorn_test_energy_balance)

VORN_LAUNCH_PARAMS(vorn::scene::LaunchParams, params);

VORN_RAYGEN(eb_rrt) { vorn::test::probe_closed_table(params); }
VORN_RAYGEN(eb_rrt_multiband) { vorn::test::probe_closed_table(params); }
VORN_MISS(eb_rrt) { vorn::test::probe_miss(); }
VORN_CLOSESTHIT(eb_rrt) { vorn::test::probe_hit(); }
