// Stand-in for the ray-generation programs of the forward, flux,
// four-component and LiDAR modules, for the native tests of the Simulator's
// pipeline builders: the entry points only.
#include "backends/optix/programs/dialect.h"

VORN_PROGRAM_MODULE(vorn_test_optical_raygens)

VORN_RAYGEN(forward) {}
VORN_RAYGEN(forward_turbid) {}
VORN_RAYGEN(flux) {}
VORN_RAYGEN(four_component) {}
VORN_RAYGEN(lidar) {}
