// The photon runs of the CPU module: forward photon tracing into the layered
// absorption grid, up- and downwelling flux maps, and four-component
// classification, each the shared transport step traced with Embree on the
// worker pool. Photons are seeded from their own index and traced in fixed
// chunks whose bookings are added in chunk order, so every tally is the same
// bit for bit whatever the thread count.
#pragma once

#include "core/capabilities/photon_runs.h"

namespace vorn::embree {

class EmbreeSceneManager;

// The request is checked by the shell; these check what needs the scene.
OpticalForwardResult run_optical_forward_cpu(EmbreeSceneManager& scene, const OpticalForwardRequest& request);
OpticalFluxResult run_optical_flux_cpu(EmbreeSceneManager& scene, const OpticalFluxRequest& request);
FourComponentResult run_four_component_cpu(EmbreeSceneManager& scene, const FourComponentRequest& request);

}  // namespace vorn::embree
