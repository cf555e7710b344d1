// LiDAR pulses of scenes without media whose materials take their values
// straight from the spectral table: one launch index per pulse.
#include "backends/optix/programs/lidar_body.h"

VORN_PROGRAM_MODULE(time_resolved_active_constant)

VORN_LAUNCH_PARAMS(vorn::scene::LaunchParams, params);

VORN_RAYGEN(lidar) { vorn::optix::trace_launch_pulse(params, true); }
