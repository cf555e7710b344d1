// Publication of a converged joint thermo-physiology solve into a CPU scene,
// all or nothing: the staged Turbid states with their StateField catalog and
// the fields they leave standing, the thermal state (primitive temperatures
// as process StateField slot 0, primitive emissivities, instance Turbid
// thermal arrays) and the resident joint result. Everything that can fail
// (catalogs, prunes, the StateField rebuild, the armed commit failures
// "derived_prune_stage" and "joint_before_publish") happens on staged
// copies; the installation is swaps only.
#pragma once

#include "core/processes/joint_result.h"
#include "core/turbid/state.h"

namespace vorn::embree {

class EmbreeSceneManager;

// `has_turbid`: the solve staged at least one Turbid state in `staged`. The
// caller holds the scene's change lock.
void commit_joint_thermal_publication(EmbreeSceneManager& scene, const JointThermoPhysiologyResult& result,
                                      JointThermalPublication&& publication, TurbidStateRegistry& staged,
                                      bool has_turbid);

}  // namespace vorn::embree
