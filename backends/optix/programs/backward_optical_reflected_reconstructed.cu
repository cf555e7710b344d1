// Backward ray generation, fixed-spectrum family (at most 128 bands, path
// state in the program's own memory): reflected-light images of textured scenes with reconstructed Field programs.
#include "backends/optix/programs/backward_optical_body.h"

VORN_PROGRAM_MODULE(backward_optical_reflected_reconstructed)

VORN_LAUNCH_PARAMS(vorn::scene::LaunchParams, params);

VORN_RAYGEN(backward) { vorn::optix::trace_backward_pixel_fixed(params); }
