// Stand-in for the energy-balance modules (single-band, multiband, leaf,
// mesh), for the native tests of the Simulator: every raygen probes the
// binding table; the any-hit program accepts every candidate.
#include "backends/optix/programs/dialect.h"
#include "tests/support/programs/stand_in_probe.h"

VORN_PROGRAM_MODULE(vorn_test_energy_balance)

VORN_LAUNCH_PARAMS(vorn::scene::LaunchParams, params);

VORN_RAYGEN(eb_rrt) { vorn::test::probe_closed_table(params); }
VORN_RAYGEN(eb_rrt_multiband) { vorn::test::probe_closed_table(params); }
VORN_RAYGEN(turbid_leaf_rrt) { vorn::test::probe_closed_table(params); }
VORN_MISS(eb_rrt) { vorn::test::probe_miss(); }
VORN_CLOSESTHIT(eb_rrt) { vorn::test::probe_hit(); }
VORN_ANYHIT(eb_rrt) {}
