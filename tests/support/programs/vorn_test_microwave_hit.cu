// Stand-in for the microwave hit module: reports the hit record's mesh data.
#include "backends/optix/programs/dialect.h"
#include "tests/support/programs/stand_in_probe.h"

VORN_PROGRAM_MODULE(vorn_test_microwave_hit)

VORN_CLOSESTHIT(mw_radiance) { vorn::test::probe_hit(); }

VORN_ANYHIT(mw_radiance) {}
