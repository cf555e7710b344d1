// The joint thermo-physiology solve on the CPU: leaf and surface
// temperatures, energy balance and Farquhar photosynthesis of mesh
// primitives, terrain and Turbid owners, solved together with the longwave
// they exchange through the scene. Each pass publishes the current
// temperatures as longwave sources (per-primitive and per-instance tables),
// re-traces the longwave field with the leaf transfer (from every scene
// primitive, and per Turbid domain from its leaf-area samples), then re-solves
// every dynamic element's sunlit and shaded face. The solve reads the scene
// and never changes it; the publication is the binding's.
#pragma once

#include <cstdint>
#include <vector>

#include "core/processes/joint_publication.h"
#include "core/processes/joint_request.h"
#include "core/processes/joint_result.h"
#include "core/turbid/state.h"

namespace vorn::embree {

class EmbreeSceneManager;

struct JointThermoPhysiologyExecution {
    JointThermoPhysiologyResult result;
    // The longwave sources of the last publish half.
    JointLongwaveSources sources;
    // The thermal state a publication installs.
    JointThermalPublication publication;
    // A copy of the scene's states with the new static-physiology states of
    // a converged solve; `first_token` is zero when none was staged.
    TurbidStateRegistry staged_states;
    TurbidStateToken first_token;

    bool has_turbid_states() const { return first_token.state_id != 0; }
};

// The caller holds the scene's change lock for the whole call (the traces
// inside take no lock). Validates the request again, requires a built scene and resolves every
// index before the first pass; a referenced Turbid domain whose current
// state is not a radiation-stage state is refused there too. Looks for
// Ctrl-C before every half. Throws before anything of the scene changes.
JointThermoPhysiologyExecution solve_joint_thermo_physiology(const EmbreeSceneManager& scene,
                                                             const JointThermoPhysiologyRequest& request);

}  // namespace vorn::embree
