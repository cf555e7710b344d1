// Passive microwave ray generation: the brightness temperature of every
// pixel of the sensor image (microwave_body.h).
#include "backends/optix/programs/microwave_body.h"

VORN_PROGRAM_MODULE(passive_microwave)

VORN_LAUNCH_PARAMS(vorn::optix::MicrowaveLaunchParams, params);

VORN_RAYGEN(passive_mw) { vorn::optix::render_microwave_pixel(params, false); }
