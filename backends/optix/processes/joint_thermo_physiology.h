// The joint thermo-physiology solve of _engine_cuda: the shared solve
// (core/processes/joint_solver.h) with both longwave passes on the device
// leaf transfer, pointed at staged device copies of each pass's thermal
// state; and the commit that publishes a converged solve into the scene in
// one transaction (thermal arrays and process StateFields through the
// scene's setters' checks, the new Turbid state, the result with its value
// rows and the next joint generation).
#pragma once

#include <memory>

#include "backends/optix/scene/device_buffer.h"
#include "backends/optix/stages/turbid_stage_transaction.h"
#include "core/processes/joint_solver.h"

namespace vorn {
class SceneManager;
class Simulator;
}  // namespace vorn

namespace vorn::optix {

// What a solve on an unbuilt scene says, before anything else of it is read.
inline constexpr const char* kJointUnbuiltMessage =
    "OptiX joint_thermo_physiology requires a built scene. No fallback was performed.";

struct CudaJointExecution {
    JointThermoPhysiologyExecution solve;
    // The result's value rows (kJointValueRows x n), handed to the scene by
    // the commit.
    DeviceBuffer values;
    // A converged solve's new Turbid state, assembled on the device from the
    // domain's radiation state and the value rows; null when none.
    std::shared_ptr<DeviceStageTransaction> turbid;
    // The per-element arrays the solve read back: each pass's longwave
    // irradiance of both faces of the primitives, and one sum per Turbid
    // owner of the domain pass.
    std::uint64_t element_downloads = 0;
};

// The caller holds the simulator's run. Validates the request, requires a
// built scene with optical turbid media, resident buffers of every
// referenced Turbid domain and counts within the device's 32-bit indices,
// all before any launch. Changes nothing of the scene but a fired
// staged-allocation arm.
CudaJointExecution solve_joint_thermo_physiology(Simulator& simulator, SceneManager& scene,
                                                 const JointThermoPhysiologyRequest& request);

// Publishes a converged execution, all or nothing; on a throw the scene is
// as it was (a fired generation arm stays disarmed).
void commit_joint_thermal_publication(SceneManager& scene, CudaJointExecution& execution);

// The expanded active-media total of one domain's longwave pass (one entry
// per sample whose owner's element names a medium) and its sample count,
// checked against the device's 32-bit indices: std::overflow_error
// "OptiX joint expanded active media exceeds device index". `owner_media`:
// the transport medium of each owner's element.
void check_joint_device_counts(const std::vector<std::uint64_t>& owner_offsets,
                               const std::vector<std::int32_t>& owner_media);

}  // namespace vorn::optix
