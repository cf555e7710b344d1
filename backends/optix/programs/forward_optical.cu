// Forward photon ray generation of scenes whose materials are read through
// their Property fields: __raygen__forward for scenes of surfaces alone,
// __raygen__forward_turbid for scenes with optical media.
#include "backends/optix/programs/photon_body.h"

VORN_PROGRAM_MODULE(forward_optical)

VORN_LAUNCH_PARAMS(vorn::scene::LaunchParams, params);

VORN_RAYGEN(forward) { vorn::optix::trace_launch_photon(params, vorn::optix::PhotonRun::forward, false); }

VORN_RAYGEN(forward_turbid) { vorn::optix::trace_launch_photon(params, vorn::optix::PhotonRun::forward, false); }
