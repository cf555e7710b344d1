// A program module for the native tests of the program dialect: a kernel
// loaded by name through the driver, and OptiX entries with launch
// parameters.
#include "backends/optix/programs/dialect.h"

VORN_PROGRAM_MODULE(vorn_test_kernels)

struct ScaleArgs {
    float* values;
    unsigned count;
    float factor;
};

VORN_KERNEL(scaleValues, ScaleArgs, args) {
    const unsigned i = VORN_GLOBAL_THREAD_X;
    if (i < args.count) args.values[i] *= args.factor;
}

struct TestLaunchParams {
    unsigned launches;
};

VORN_LAUNCH_PARAMS(TestLaunchParams, params);

VORN_RAYGEN(test) { (void)params; }
VORN_MISS(radiance) {}
VORN_CLOSESTHIT(radiance) {}
VORN_ANYHIT(medium_boundary) {}
