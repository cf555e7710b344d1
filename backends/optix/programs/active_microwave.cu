// Active microwave ray generation: the monostatic backscatter coefficients
// of every pixel of the sensor image (microwave_body.h).
#include "backends/optix/programs/microwave_body.h"

VORN_PROGRAM_MODULE(active_microwave)

VORN_LAUNCH_PARAMS(vorn::optix::MicrowaveLaunchParams, params);

VORN_RAYGEN(active_mw) { vorn::optix::render_microwave_pixel(params, true); }
