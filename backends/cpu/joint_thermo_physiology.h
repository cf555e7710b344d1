// The joint thermo-physiology solve on the CPU: the shared solve
// (core/processes/joint_solver.h) over the scene's Embree leaf transfer. The
// solve reads the scene and never changes it; the publication is the
// binding's.
#pragma once

#include "core/processes/joint_solver.h"

namespace vorn::embree {

// What a solve on an unbuilt scene says, before anything else of it is read.
inline constexpr const char* kJointUnbuiltMessage =
    "Embree joint thermo-physiology requires a built scene. No fallback was performed.";

class EmbreeSceneManager;

// The caller holds the scene's change lock for the whole call (the traces
// inside take no lock). Validates the request again, requires a built scene and resolves every
// index before the first pass; a referenced Turbid domain whose current
// state is not a radiation-stage state is refused there too. Looks for
// Ctrl-C before every half. Throws before anything of the scene changes.
JointThermoPhysiologyExecution solve_joint_thermo_physiology(const EmbreeSceneManager& scene,
                                                             const JointThermoPhysiologyRequest& request);

}  // namespace vorn::embree
