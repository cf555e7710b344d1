// The photon runs of _engine_cuda, the bodies of Simulator.simulate_forward,
// simulate_flux and simulate_four_component. Forward and flux photons are
// traced in batches of launch_batch_shape, one launch, synchronisation,
// progress call and Ctrl-C check per batch; each photon is seeded from its
// index in the run, so the runs trace the photons the CPU module traces and
// repeat bit for bit. Four-component classification is one launch over the
// sensor image. Every check that can refuse a call comes before the first
// device step; buffers a run owns go with it however it ends.
#pragma once

#include "backends/optix/programs/simulator.h"
#include "core/capabilities/photon_runs.h"

namespace vorn {

class SceneManager;

// The runs trace every band of the scene and return the request's first
// num_bands (1 to the scene's band count); nx, ny and the bands must be
// positive and the grid within signed 32-bit indices; num_brf_dirs
// directions need 3 x num_brf_dirs values. prob_sun lies in [0, 1].
OpticalForwardResult run_forward_optical(Simulator& simulator, SceneManager& scene,
                                         const OpticalForwardRequest& request);
// num_bands and prob_sun as for the forward run.
OpticalFluxResult run_flux(Simulator& simulator, SceneManager& scene, const OpticalFluxRequest& request);
// Orthographic sensors only.
FourComponentResult run_four_component(Simulator& simulator, SceneManager& scene,
                                       const FourComponentRequest& request);

}  // namespace vorn
