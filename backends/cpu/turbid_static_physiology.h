// The Turbid static-physiology stage on the CPU: the shared solve
// (core/processes/turbid_static_physiology_stage.h) behind the scene's checks.
#pragma once

#include "core/processes/turbid_static_physiology_stage.h"

namespace vorn::embree {

class EmbreeSceneManager;

// `radiation` is a copy of the resident radiation-stage state the request
// names. A leaf solve that does not converge keeps the solver's last iterate
// with converged byte 0; non-finite outputs fail the stage. Changes nothing
// resident.
TurbidStateValues run_turbid_static_physiology_cpu(const EmbreeSceneManager& scene, const TurbidDomain& domain,
                                                   const StaticPhysiologyRequest& request,
                                                   const TurbidState& radiation);

}  // namespace vorn::embree
