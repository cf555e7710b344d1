// Flux-map photon ray generation of scenes of surfaces alone whose compiler
// profile is constant: material values straight from the spectral table.
#include "backends/optix/programs/photon_body.h"

VORN_PROGRAM_MODULE(forward_flux_constant)

VORN_LAUNCH_PARAMS(vorn::scene::LaunchParams, params);

VORN_RAYGEN(flux) { vorn::optix::trace_launch_photon(params, vorn::optix::PhotonRun::flux, true); }
