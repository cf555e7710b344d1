// Four-component classification (sunlit and shaded terrain and vegetation)
// of an orthographic image, one launch index per pixel, through optical
// media where the scene has them.
#include "backends/optix/programs/photon_body.h"

VORN_PROGRAM_MODULE(four_component)

VORN_LAUNCH_PARAMS(vorn::scene::LaunchParams, params);

VORN_RAYGEN(four_component) { vorn::optix::classify_launch_pixel(params); }
