// The Turbid radiation stage on the CPU: the domain's samples traced with
// the CPU leaf transfer over the tables and state assembly of
// core/processes/turbid_radiation_stage.h.
#pragma once

#include "core/processes/turbid_radiation_stage.h"

namespace vorn::embree {

class EmbreeSceneManager;

// Traces every sample of the domain through the built scene with the
// request's optics. Changes nothing resident.
TurbidStateValues run_turbid_radiation_cpu(const EmbreeSceneManager& scene, const TurbidDomain& domain,
                                           const TurbidRadiationRequest& request);

}  // namespace vorn::embree
