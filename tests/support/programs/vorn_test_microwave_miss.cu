// Stand-in for the microwave miss module: reports the miss record's data.
#include "backends/optix/programs/dialect.h"
#include "tests/support/programs/stand_in_probe.h"

VORN_PROGRAM_MODULE(vorn_test_microwave_miss)

VORN_MISS(mw_radiance) { vorn::test::probe_miss(); }
