// Flux-map photon ray generation of scenes whose materials are read through
// their Property fields, with or without optical media.
#include "backends/optix/programs/photon_body.h"

VORN_PROGRAM_MODULE(forward_flux)

VORN_LAUNCH_PARAMS(vorn::scene::LaunchParams, params);

VORN_RAYGEN(flux) { vorn::optix::trace_launch_photon(params, vorn::optix::PhotonRun::flux, false); }
