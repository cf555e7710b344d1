// Backward ray generation through optical media, dynamic-spectrum family
// (any band count, path state and the media path's scratch in the per-path
// spectrum buffers): scenes with optical media (leaf and homogeneous).
#include "backends/optix/programs/backward_optical_body.h"

VORN_PROGRAM_MODULE(backward_optical_turbid)

VORN_LAUNCH_PARAMS(vorn::scene::LaunchParams, params);

VORN_RAYGEN(backward_turbid) { vorn::optix::trace_backward_pixel_dynamic(params, true); }
