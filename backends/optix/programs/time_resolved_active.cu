// LiDAR pulses of scenes whose materials are read through their Property
// fields, through optical media where the scene has them: one launch index
// per pulse (waveform or first-hit return).
#include "backends/optix/programs/lidar_body.h"

VORN_PROGRAM_MODULE(time_resolved_active)

VORN_LAUNCH_PARAMS(vorn::scene::LaunchParams, params);

VORN_RAYGEN(lidar) { vorn::optix::trace_launch_pulse(params, false); }
