// Stand-in for the passive and active microwave ray-generation modules, for
// the native tests of the Simulator: both raygens probe the binding table.
#include "backends/optix/programs/dialect.h"
#include "tests/support/programs/stand_in_probe.h"

VORN_PROGRAM_MODULE(vorn_test_microwave_raygen)

VORN_LAUNCH_PARAMS(vorn::scene::LaunchParams, params);

VORN_RAYGEN(passive_mw) { vorn::test::probe_closed_table(params); }
VORN_RAYGEN(active_mw) { vorn::test::probe_closed_table(params); }
