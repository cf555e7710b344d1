// Backward ray generation, dynamic-spectrum family (any band count, path
// state in the per-path spectrum buffers): any scene without optical media.
#include "backends/optix/programs/backward_optical_body.h"

VORN_PROGRAM_MODULE(backward_optical)

VORN_LAUNCH_PARAMS(vorn::scene::LaunchParams, params);

VORN_RAYGEN(backward) { vorn::optix::trace_backward_pixel_dynamic(params); }
